#include "shell/linux/deep_link.h"

#include <glib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "shell/files.h"
#include "shell/linux/desktop_entry.h"
#include "shell/linux/mimeapps.h"
#include "shell/log.h"
#include "shell/url.h"

namespace shell {

std::expected<std::string, std::string> DeepLinks::register_schemes(const std::string& executable) const {
  const std::string entry_path = std::string(g_get_user_data_dir()) + "/applications/" + entry_name();
  const auto entry = desktop::scheme_handler_entry(name_, executable, schemes_);
  if (auto r = write_file_atomic(entry_path, entry, 0644); !r) {
    return std::unexpected("write " + entry_path + ": " + r.error());
  }

  // Edited in place and written only when the association changes: the rest of the user's
  // file, its permissions and a link in its place are all kept.
  const std::string mimeapps = std::string(g_get_user_config_dir()) + "/mimeapps.list";
  std::string text;
  mode_t mode = 0644;
  struct stat st {};
  if (::stat(mimeapps.c_str(), &st) == 0 || errno != ENOENT) {
    // A file that is there but cannot be read is left alone rather than replaced.
    auto existing = read_file(mimeapps);
    if (!existing) return std::unexpected("read " + mimeapps + ": " + existing.error());
    text = std::move(*existing);
    mode = st.st_mode & 07777;
  }
  bool changed = false;
  for (const auto& scheme : schemes_) {
    if (auto edited = mimeapps::claim(text, "x-scheme-handler/" + scheme, entry_name())) {
      text = std::move(*edited);
      changed = true;
    }
  }
  if (!changed) return entry_path;
  if (auto written = write_file_atomic(mimeapps, text, mode); !written) {
    return std::unexpected("write " + mimeapps + ": " + written.error());
  }
  return entry_path;
}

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
