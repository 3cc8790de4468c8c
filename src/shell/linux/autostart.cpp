#include "shell/linux/autostart.h"

#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "shell/files.h"
#include "shell/linux/desktop_entry.h"

namespace shell {

std::string Autostart::entry_path() const {
  return std::string(g_get_user_config_dir()) + "/autostart/" + identifier_ + ".desktop";
}

std::expected<void, std::string> Autostart::enable() const {
  std::string entry = "[Desktop Entry]\nType=Application\n";
  entry += "Name=" + desktop::escape_value(name_) + "\n";
  entry += "Exec=" + desktop::exec_argument(executable_) + "\n";
  entry += "Terminal=false\nX-GNOME-Autostart-enabled=true\n";
  return write_file_atomic(entry_path(), entry, 0644);
}

std::expected<void, std::string> Autostart::disable() const {
  if (unlink(entry_path().c_str()) != 0 && errno != ENOENT) return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

std::expected<bool, std::string> Autostart::is_enabled() const {
  const std::string path = entry_path();
  if (access(path.c_str(), F_OK) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(std::string(std::strerror(errno)));
  }
  GKeyFile* file = g_key_file_new();
  GError* error = nullptr;
  std::expected<bool, std::string> result = true;
  if (!g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_NONE, &error)) {
    result = std::unexpected(std::string(error->message));
    g_error_free(error);
  } else {
    auto flag = [&](const char* key, bool fallback) {
      GError* e = nullptr;
      const gboolean v = g_key_file_get_boolean(file, "Desktop Entry", key, &e);
      if (e) {
        g_error_free(e);
        return fallback;
      }
      return v != FALSE;
    };
    result = !flag("Hidden", false) && flag("X-GNOME-Autostart-enabled", true);
  }
  g_key_file_free(file);
  return result;
}

}  // namespace shell
