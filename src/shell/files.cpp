#include "shell/files.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "shell/file_replace.h"
#include "shell/log.h"

namespace shell {
namespace {

// The file a write to `path` must replace: `path` itself, or the file its chain of symbolic links
// leads to (which need not exist yet), so a linked file stays a link.
std::expected<std::string, std::string> link_target(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec))) return path;
    const std::filesystem::path next = std::filesystem::read_symlink(path, ec);
    if (ec) return std::unexpected(ec.message());
    path = next.is_absolute() ? next.string() : (std::filesystem::path(path).parent_path() / next).string();
  }
  return std::unexpected(std::string(std::strerror(ELOOP)));
}

}  // namespace

std::expected<void, std::string> write_file_atomic(const std::string& link, std::string_view contents, FileMode mode) {
  const auto resolved = link_target(link);
  if (!resolved) return std::unexpected(resolved.error());
  return file_replace::replace(*resolved, contents, mode, false);
}

std::expected<void, std::string> write_secret_file(const std::string& path, std::string_view contents) {
  if (file_replace::is_link(path)) {
    log::warn("shell::files", "{} was a symbolic link: it is replaced by the file itself, and what it led to is left as it was",
              path);
  }
  return file_replace::replace(path, contents, 0600, true);
}

}  // namespace shell
