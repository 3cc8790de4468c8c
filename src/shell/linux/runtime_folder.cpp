#include "shell/linux/runtime_folder.h"

#include <fmt/format.h>
#include <glib.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace shell {
namespace {

constexpr size_t kMaxSocketPath = sizeof(sockaddr_un{}.sun_path) - 1;

// Makes `folder` (its parent must exist) and checks that it is a folder of this user that no
// one else can enter. The text of what is wrong otherwise.
std::optional<std::string> make_private(const std::string& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::string(std::strerror(errno));
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) return std::string(std::strerror(errno));
  if (S_ISLNK(info.st_mode)) return std::string("is a symbolic link");
  if (!S_ISDIR(info.st_mode)) return std::string("is not a folder");
  if (info.st_uid != ::geteuid()) return fmt::format("belongs to another user (uid {})", info.st_uid);
  if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) return std::string(std::strerror(errno));
  return std::nullopt;
}

// What makes `base` unfit to hold `<base>/<identifier>/<socket>`; nothing when it is fit.
std::optional<std::string> unfit_base(const std::string& base, const std::string& identifier,
                                      const std::string& socket_name) {
  const size_t length = base.size() + identifier.size() + socket_name.size() + 2;
  if (length > kMaxSocketPath) {
    return fmt::format("is too long to hold a socket ({} bytes with the socket's name, at most {})", length,
                       kMaxSocketPath);
  }
  struct stat info {};
  if (::stat(base.c_str(), &info) != 0) return std::string(std::strerror(errno));
  if (!S_ISDIR(info.st_mode)) return std::string("is not a folder");
  if (info.st_uid != ::geteuid()) return fmt::format("belongs to another user (uid {})", info.st_uid);
  return std::nullopt;
}

}  // namespace

std::expected<RuntimeFolder, std::string> runtime_folder(const std::string& identifier,
                                                         const std::string& socket_name) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const bool given = runtime && *runtime;
  const std::string base = given ? std::string(runtime) : std::string(g_get_user_cache_dir());
  const std::string named = given ? "XDG_RUNTIME_DIR " + base : "the cache folder " + base;

  std::string why;
  if (!given) g_mkdir_with_parents(base.c_str(), 0700);  // the cache folder may not be made yet
  if (auto unfit = unfit_base(base, identifier, socket_name)) {
    why = named + ": " + *unfit;
  } else if (auto wrong = make_private(base + "/" + identifier)) {
    why = named + "/" + identifier + ": " + *wrong;
  } else {
    return RuntimeFolder{base + "/" + identifier, std::nullopt};
  }

  const char* tmp = std::getenv("TMPDIR");
  const std::string tmp_base = tmp && tmp[0] == '/' ? std::string(tmp) : std::string("/tmp");
  const std::string fallback = fmt::format("{}/{}-{}", tmp_base, identifier, ::geteuid());
  if (fallback.size() + socket_name.size() + 1 > kMaxSocketPath) {
    return std::unexpected(why + "; and " + fallback + " is too long to hold a socket as well");
  }
  if (auto wrong = make_private(fallback)) {
    return std::unexpected(why + "; and " + fallback + ", the folder used instead, " + *wrong);
  }
  return RuntimeFolder{fallback, why + "; using " + fallback + " instead"};
}

}  // namespace shell
