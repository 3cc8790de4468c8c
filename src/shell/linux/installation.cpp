#include "shell/linux/installation.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "shell/paths.h"
#include "shell/shell.h"

namespace shell::installation {
namespace {

namespace fs = std::filesystem;

bool same_file(const std::string& a, const std::string& b) {
  struct stat x {}, y {};
  return ::stat(a.c_str(), &x) == 0 && ::stat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

bool is_link(const std::string& path) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(path, ec));
}

bool is_folder(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

}  // namespace

std::optional<std::string> version_folder(const std::string& executable) {
  const std::string folder = paths::dirname(executable);
  if (folder == "/" || !is_link(paths::dirname(folder) + "/current")) return std::nullopt;
  return folder;
}

std::string launch_path(const std::string& executable, const std::string& argv0, const std::string& cwd,
                        const std::string& path_env) {
  if (const auto folder = version_folder(executable)) {
    // A `current` whose folder is gone would start nothing; this version still runs.
    const std::string current = paths::dirname(*folder) + "/current/" + paths::basename(executable);
    return ::access(current.c_str(), X_OK) == 0 ? current : executable;
  }
  if (argv0.find('/') != std::string::npos) {
    const std::string absolute = paths::resolve({argv0}, cwd);
    if (same_file(absolute, executable)) return absolute;
    return executable;
  }
  std::string_view rest = path_env;
  while (!argv0.empty()) {
    const size_t colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    const std::string candidate = paths::resolve({dir.empty() ? "." : dir, argv0}, cwd);
    if (::access(candidate.c_str(), X_OK) == 0) return same_file(candidate, executable) ? candidate : executable;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return executable;
}

std::optional<std::string> resource_folder(const std::string& executable) {
  if (auto folder = version_folder(executable)) return folder;
  const std::string bin = paths::dirname(executable);
  if (paths::basename(bin) != "bin") return std::nullopt;
  const std::string own = paths::dirname(bin) + "/lib/" + paths::basename(executable);
  if (is_folder(own)) return own;
  return std::nullopt;
}

}  // namespace shell::installation

namespace shell {

std::string launch_path() {
  const auto& args = launch_arguments();
  char cwd[4096] = "";
  if (!getcwd(cwd, sizeof cwd)) cwd[0] = '\0';
  const char* path = std::getenv("PATH");
  return installation::launch_path(executable_path(), args.empty() ? std::string() : args.front(), cwd,
                                   path ? path : "");
}

std::optional<std::string> resource_folder_of(const std::string& executable) {
  return installation::resource_folder(executable);
}

}  // namespace shell
