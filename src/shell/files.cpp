#include "shell/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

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

// Temporary files are "<file>.tmp-XXXXXX", locked by their writer while it writes. One that
// nobody holds was left by a writer that died mid-write: it may hold the secrets of the file,
// and each crash would leave another.
constexpr std::string_view kTempInfix = ".tmp-";
constexpr size_t kTempSuffixSize = 6;

void remove_abandoned_temps(const std::filesystem::path& target) {
  const std::string prefix = target.filename().string() + std::string(kTempInfix);
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() != prefix.size() + kTempSuffixSize || !name.starts_with(prefix)) continue;
    const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat info {};
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0) {
      ::unlink(entry.path().c_str());
    }
    close(fd);
  }
}

// A new temporary file beside `path`, created and locked; its name goes to `temp`.
int create_locked_temp(const std::string& path, std::string& temp) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    temp = path + std::string(kTempInfix) + std::string(kTempSuffixSize, 'X');
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return -1;
    // Between its creation and the lock, a sweep of another writer may have taken the file for
    // abandoned and removed it: then it is made anew.
    struct stat mine {}, named {};
    if (flock(fd, LOCK_EX) == 0 && fstat(fd, &mine) == 0 && ::stat(temp.c_str(), &named) == 0 &&
        mine.st_ino == named.st_ino && mine.st_dev == named.st_dev) {
      return fd;
    }
    close(fd);
  }
  errno = EAGAIN;
  return -1;
}

}  // namespace

// Replaces the file at `path` itself (a link there included) through a locked temporary file.
std::expected<void, std::string> replace_file(const std::string& path, std::string_view contents, mode_t mode) {
  const std::filesystem::path target(path);
  std::error_code ec;
  if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());

  remove_abandoned_temps(target);
  std::string temp;
  const int fd = create_locked_temp(path, temp);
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

std::expected<void, std::string> write_file_atomic(const std::string& link, std::string_view contents, mode_t mode) {
  const auto resolved = link_target(link);
  if (!resolved) return std::unexpected(resolved.error());
  return replace_file(*resolved, contents, mode);
}

std::expected<void, std::string> write_secret_file(const std::string& path, std::string_view contents) {
  std::error_code ec;
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec))) {
    log::warn("shell::files", "{} was a symbolic link: it is replaced by the file itself, and what it led to is left as it was",
              path);
  }
  return replace_file(path, contents, 0600);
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
