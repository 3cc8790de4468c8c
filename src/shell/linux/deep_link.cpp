#include "shell/linux/deep_link.h"

#include <glib.h>

#include <algorithm>

#include "shell/files.h"
#include "shell/linux/desktop_entry.h"
#include "shell/log.h"
#include "shell/url.h"

namespace shell {
namespace {

// Sets `key` in `group` of mimeapps.list to `entry` first, keeping the other entries listed.
void put_first(GKeyFile* file, const char* group, const std::string& key, const std::string& entry) {
  gsize n = 0;
  gchar** existing = g_key_file_get_string_list(file, group, key.c_str(), &n, nullptr);
  std::vector<const gchar*> list = {entry.c_str()};
  for (gsize i = 0; i < n; ++i) {
    if (entry != existing[i]) list.push_back(existing[i]);
  }
  g_key_file_set_string_list(file, group, key.c_str(), list.data(), list.size());
  g_strfreev(existing);
}

}  // namespace

std::expected<std::string, std::string> DeepLinks::register_schemes(const std::string& executable) const {
  const std::string entry_path = std::string(g_get_user_data_dir()) + "/applications/" + entry_name();
  const auto entry = desktop::scheme_handler_entry(name_, executable, schemes_);
  if (auto r = write_file_atomic(entry_path, entry, 0644); !r) {
    return std::unexpected("write " + entry_path + ": " + r.error());
  }

  const std::string mimeapps = std::string(g_get_user_config_dir()) + "/mimeapps.list";
  GKeyFile* file = g_key_file_new();
  g_key_file_load_from_file(file, mimeapps.c_str(), G_KEY_FILE_KEEP_COMMENTS, nullptr);
  for (const auto& scheme : schemes_) {
    const std::string key = "x-scheme-handler/" + scheme;
    g_key_file_set_string(file, "Default Applications", key.c_str(), entry_name().c_str());
    put_first(file, "Added Associations", key, entry_name());
  }
  gsize size = 0;
  gchar* text = g_key_file_to_data(file, &size, nullptr);
  auto written = write_file_atomic(mimeapps, std::string_view(text, size), 0644);
  g_free(text);
  g_key_file_free(file);
  if (!written) return std::unexpected("write " + mimeapps + ": " + written.error());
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
