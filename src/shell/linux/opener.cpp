#include "shell/linux/opener.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <memory>

#include "shell/link_rules.h"

namespace shell {
namespace {

// Content types whose default handler runs the file rather than shows it: programs, scripts,
// launchers, Java and Windows programs (Java or Wine would run them), installers and packages.
// Subtypes count too (g_content_type_is_a follows the MIME database's hierarchy).
constexpr const char* kRunnable[] = {
    "application/x-executable", "application/x-sharedlib", "application/x-pie-executable",
    "application/x-desktop", "application/x-shellscript", "application/x-csh", "application/x-perl",
    "text/x-python", "text/x-python3", "application/x-python-bytecode", "application/x-ruby",
    "application/x-java-archive", "application/x-java-jnlp-file", "application/x-ms-dos-executable",
    "application/x-ms-ne-executable", "application/vnd.microsoft.portable-executable", "application/x-msdownload",
    "application/x-msi", "application/x-ms-shortcut", "application/x-bat", "application/vnd.appimage",
    "application/x-iso9660-appimage", "application/vnd.flatpak", "application/vnd.flatpak.ref",
    "application/vnd.flatpak.repo", "application/vnd.flatpakref", "application/vnd.debian.binary-package",
    "application/x-rpm", "application/x-apple-diskimage"};

bool runnable(const char* content_type) {
  if (!content_type) return false;
  for (const char* type : kRunnable) {
    if (g_content_type_is_a(content_type, type)) return true;
  }
  return false;
}

// Whether the file at `path` (already resolved) would be run by its handler: judged by its
// content type from its data and name, and by its name alone, either of which a desktop may go by.
bool runs_when_opened(const std::string& path) {
  std::unique_ptr<GFile, decltype(&g_object_unref)> file(g_file_new_for_path(path.c_str()), &g_object_unref);
  GFileInfo* info = g_file_query_info(file.get(), G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE, G_FILE_QUERY_INFO_NONE,
                                      nullptr, nullptr);
  if (!info) return true;  // unknown: not handed over
  const bool by_content = runnable(g_file_info_get_content_type(info));
  g_object_unref(info);
  gchar* by_name_type = g_content_type_guess(path.c_str(), nullptr, 0, nullptr);
  const bool by_name = runnable(by_name_type);
  g_free(by_name_type);
  return by_content || by_name;
}

}  // namespace

std::expected<std::string, std::string> openable_uri(std::string_view target) {
  const std::string refused = "opening this is not allowed: " + std::string(target);
  if (target.starts_with("/")) {
    const std::string given(target);
    struct stat st {};
    if (stat(given.c_str(), &st) != 0) return std::unexpected("no such file or folder: " + given);
    // What a link leads to is what would be opened, so that is what is judged and handed over.
    char resolved[PATH_MAX];
    if (!realpath(given.c_str(), resolved)) return std::unexpected(refused);
    const std::string path = resolved;
    if (S_ISREG(st.st_mode)) {
      // A program, script or launcher would run rather than open.
      if (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) return std::unexpected(refused);
      if (runs_when_opened(path)) return std::unexpected(refused);
    } else if (!S_ISDIR(st.st_mode)) {
      return std::unexpected(refused);
    }
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (!uri) return std::unexpected(refused);
    std::string out = uri;
    g_free(uri);
    return out;
  }
  return openable_link(target);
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
