// The file calls of shell/files.h on POSIX systems.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "shell/file_replace.h"
#include "shell/files.h"

namespace shell {
namespace {

using file_replace::kTempInfix;
using file_replace::kTempSuffixSize;

std::string error_text(int error) { return std::string(std::strerror(error)); }

// Temporary files are locked by their writer while it writes; one nobody holds is abandoned.
void remove_abandoned_temps(const std::filesystem::path& target) {
  const std::string file = target.filename().string();
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (!file_replace::is_temp_of(entry.path().filename().string(), file)) continue;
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

namespace file_replace {

bool is_link(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec));
}

std::expected<void, std::string> replace(const std::string& path, std::string_view contents, FileMode mode, bool) {
  const std::filesystem::path target(path);
  std::error_code ec;
  if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());

  remove_abandoned_temps(target);
  std::string temp;
  const int fd = create_locked_temp(path, temp);
  if (fd < 0) return std::unexpected(error_text(errno));
  auto fail = [&](int err) -> std::expected<void, std::string> {
    close(fd);
    unlink(temp.c_str());
    return std::unexpected(error_text(err));
  };
  if (fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail(errno);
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
    return std::unexpected(error_text(err));
  }
  if (rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    unlink(temp.c_str());
    return std::unexpected(error_text(err));
  }
  return {};
}

}  // namespace file_replace

std::expected<std::string, std::string> read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(error_text(errno));
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;  // a folder in the file's place fails here, not at open
      close(fd);
      return std::unexpected(error_text(err));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return text;
}

std::optional<std::string> read_regular_file(const std::string& path, std::size_t max_bytes) {
  // Non-blocking, so a FIFO in the file's place cannot hold the caller up.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
    if (text.size() > max_bytes) return std::nullopt;
  }
  return text;
}

std::expected<bool, std::string> remove_file(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected(error_text(errno));
}

FileInfo file_info(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return FileInfo{errno == ENOENT, 0};
  return FileInfo{false, static_cast<std::uintmax_t>(info.st_size)};
}

MoveAside move_without_replacing(const std::string& from, const std::string& to) {
  // A hard link never replaces what is there; where there are no links, a rename to a name
  // that is free.
  if (::link(from.c_str(), to.c_str()) == 0) {
    if (::unlink(from.c_str()) == 0) return {MoveAside::Result::Moved, {}};
    return {MoveAside::Result::Failed, error_text(errno)};
  }
  const int err = errno;
  if (err == EEXIST || ::access(to.c_str(), F_OK) == 0) return {MoveAside::Result::Taken, error_text(err)};
  if (std::rename(from.c_str(), to.c_str()) == 0) return {MoveAside::Result::Moved, {}};
  return {MoveAside::Result::Failed, error_text(errno)};
}

std::FILE* open_file(const std::string& path, const char* mode) { return std::fopen(path.c_str(), mode); }

std::expected<std::string, std::string> create_temp_folder(const std::string& prefix) {
  std::string pattern = prefix + "XXXXXX";
  if (!mkdtemp(pattern.data())) return std::unexpected(error_text(errno));
  return pattern;
}

}  // namespace shell
