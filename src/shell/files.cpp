#include "shell/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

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

std::expected<void, std::string> write_file_atomic(const std::string& link, std::string_view contents, mode_t mode) {
  const auto resolved = link_target(link);
  if (!resolved) return std::unexpected(resolved.error());
  const std::string& path = *resolved;
  const std::filesystem::path target(path);
  std::error_code ec;
  if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());

  std::string temp = path + ".XXXXXX";
  const int fd = mkstemp(temp.data());
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  auto fail = [&](int err) -> std::expected<void, std::string> {
    close(fd);
    unlink(temp.c_str());
    return std::unexpected(std::string(std::strerror(err)));
  };
  if (fchmod(fd, mode) != 0) return fail(errno);
  size_t written = 0;
  while (written < contents.size()) {
    const ssize_t n = ::write(fd, contents.data() + written, contents.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    written += static_cast<size_t>(n);
  }
  if (fsync(fd) != 0) return fail(errno);
  if (close(fd) != 0) {
    const int err = errno;
    unlink(temp.c_str());
    return std::unexpected(std::string(std::strerror(err)));
  }
  if (rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    unlink(temp.c_str());
    return std::unexpected(std::string(std::strerror(err)));
  }
  return {};
}

std::expected<std::string, std::string> read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;  // a folder in the file's place fails here, not at open
      close(fd);
      return std::unexpected(std::string(std::strerror(err)));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return text;
}

}  // namespace shell
