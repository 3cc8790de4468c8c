#include "shell/linux/opener.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include "shell/url.h"

namespace shell {

std::expected<std::string, std::string> openable_uri(std::string_view target) {
  const std::string refused = "opening this is not allowed: " + std::string(target);
  if (target.starts_with("/")) {
    const std::string path(target);
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return std::unexpected("no such file or folder: " + path);
    if (S_ISREG(st.st_mode)) {
      // A program or launcher would run rather than open.
      if (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) return std::unexpected(refused);
      if (path.ends_with(".desktop")) return std::unexpected(refused);
    } else if (!S_ISDIR(st.st_mode)) {
      return std::unexpected(refused);
    }
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (!uri) return std::unexpected(refused);
    std::string out = uri;
    g_free(uri);
    return out;
  }
  const auto url = parse_url(target);
  if (!url || (url->scheme != "http" && url->scheme != "https" && url->scheme != "mailto")) {
    return std::unexpected(refused);
  }
  return url->href;
}

std::expected<void, std::string> open_with_desktop(std::string_view target) {
  auto uri = openable_uri(target);
  if (!uri) return std::unexpected(uri.error());
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri->c_str(), nullptr, &error)) {
    std::string message = error ? error->message : "no application to open it";
    g_clear_error(&error);
    return std::unexpected(message);
  }
  return {};
}

}  // namespace shell
