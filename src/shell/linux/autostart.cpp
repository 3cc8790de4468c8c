#include "shell/autostart.h"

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

std::expected<bool, std::string> Autostart::refresh() const {
  const auto enabled = is_enabled();
  if (!enabled) return std::unexpected(enabled.error());
  if (!*enabled) return false;
  const std::string path = entry_path();
  const std::string exec = desktop::exec_argument(executable_);
  GKeyFile* file = g_key_file_new();
  GError* error = nullptr;
  std::expected<bool, std::string> result = false;
  if (!g_key_file_load_from_file(file, path.c_str(),
                                 static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS),
                                 &error)) {
    result = std::unexpected(std::string(error->message));
    g_error_free(error);
  } else {
    gchar* current = g_key_file_get_value(file, "Desktop Entry", "Exec", nullptr);
    if (!current || exec != current) {
      g_key_file_set_value(file, "Desktop Entry", "Exec", exec.c_str());
      gsize size = 0;
      gchar* text = g_key_file_to_data(file, &size, nullptr);
      if (auto written = write_file_atomic(path, std::string_view(text, size), 0644); written) {
        result = true;
      } else {
        result = std::unexpected(written.error());
      }
      g_free(text);
    }
    g_free(current);
  }
  g_key_file_free(file);
  return result;
}

}  // namespace shell
