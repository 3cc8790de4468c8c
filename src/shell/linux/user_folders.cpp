// The user's folders on Linux, as GLib knows them (the XDG base and user directories).
#include <glib.h>

#include "shell/paths.h"

namespace shell {

std::string user_data_dir() { return g_get_user_data_dir(); }

std::optional<std::string> user_folder(std::string_view kind) {
  auto special = [](GUserDirectory d, const char* fallback) {
    const char* dir = g_get_user_special_dir(d);
    return dir ? std::string(dir) : std::string(g_get_home_dir()) + "/" + fallback;
  };
  if (kind == "home") return std::string(g_get_home_dir());
  if (kind == "data") return std::string(g_get_user_data_dir());
  if (kind == "config") return std::string(g_get_user_config_dir());
  if (kind == "cache") return std::string(g_get_user_cache_dir());
  if (kind == "temp") return std::string(g_get_tmp_dir());
  if (kind == "document") return special(G_USER_DIRECTORY_DOCUMENTS, "Documents");
  if (kind == "download") return special(G_USER_DIRECTORY_DOWNLOAD, "Downloads");
  if (kind == "desktop") return special(G_USER_DIRECTORY_DESKTOP, "Desktop");
  return std::nullopt;
}

}  // namespace shell
