#include "shell/deep_links.h"

#include <algorithm>

#include "shell/log.h"
#include "shell/url.h"

namespace shell {

std::optional<std::string> DeepLinks::launch_link(const std::vector<std::string>& args) const {
  if (args.size() != 2) return std::nullopt;
  const auto url = parse_url(args[1]);
  if (!url || std::find(schemes_.begin(), schemes_.end(), url->scheme) == schemes_.end()) return std::nullopt;
  return url->href;
}

void DeepLinks::inspect_launch(const std::vector<std::string>& args) {
  if (auto link = launch_link(args)) opened({std::move(*link)});
}

void DeepLinks::opened(std::vector<std::string> urls) {
  std::vector<Listener> listeners;
  {
    std::lock_guard guard(lock_);
    if (!urls.empty()) current_ = urls.back();
    listeners = listeners_;
  }
  for (const auto& l : listeners) {
    try {
      l(urls);
    } catch (const std::exception& e) {
      log::error("shell::deep_link", "links-opened listener failed: {}", e.what());
    }
  }
}

void DeepLinks::on_links_opened(Listener listener) {
  std::lock_guard guard(lock_);
  listeners_.push_back(std::move(listener));
}

std::optional<std::string> DeepLinks::current() const {
  std::lock_guard guard(lock_);
  return current_;
}

}  // namespace shell
