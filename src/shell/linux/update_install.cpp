#include "shell/update/install.h"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "shell/paths.h"

namespace shell::update {
namespace {

namespace fs = std::filesystem;

std::string real_path(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

std::string errno_text() { return std::strerror(errno); }

std::expected<void, std::string> unpack(const std::string& archive, const std::string& into) {
  // GNU tar refuses member names that climb out with "..", strips leading "/", and detects the
  // compression itself.
  const char* argv[] = {"tar",     "--extract", "--file", archive.c_str(), "--directory", into.c_str(),
                        "--no-same-owner", nullptr};
  gchar* err = nullptr;
  gint status = 0;
  GError* error = nullptr;
  const gboolean ran = g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr,
                                    static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL),
                                    nullptr, nullptr, nullptr, &err, &status, &error);
  std::string message = err ? err : "";
  g_free(err);
  if (!ran) {
    message = error ? error->message : "tar could not be started";
    g_clear_error(&error);
    return std::unexpected("unpacking the update failed: " + message);
  }
  if (!g_spawn_check_wait_status(status, &error)) {
    g_clear_error(&error);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
    return std::unexpected("unpacking the update failed: " + (message.empty() ? std::string("tar failed") : message));
  }
  return {};
}

// The version folder in what the archive unpacked to: its one top folder, when that is all it
// holds (a release tarball unpacks into tarvel-<version>-<platform>/), else the archive's root.
std::string version_folder(const std::string& unpacked) {
  std::error_code ec;
  fs::directory_iterator entries(unpacked, ec);
  if (ec || entries == fs::directory_iterator()) return unpacked;
  const fs::directory_entry first = *entries;
  entries.increment(ec);
  if (ec || entries != fs::directory_iterator() || first.is_symlink(ec) || !first.is_directory(ec)) return unpacked;
  return first.path().string();
}

}  // namespace

Target running_target() {
  return Target{"linux", build_arch(), "tarball"};
}

std::expected<Installation, std::string> find_installation(const std::string& executable) {
  const std::string program = real_path(executable);
  if (program.empty()) return std::unexpected("cannot find the running program " + executable + ": " + errno_text());
  Installation found{paths::dirname(paths::dirname(program)), paths::dirname(program), paths::basename(program)};
  const std::string link = found.root + "/current";
  struct stat st{};
  if (lstat(link.c_str(), &st) != 0 || !S_ISLNK(st.st_mode) || real_path(link) != found.folder) {
    return std::unexpected("this installation cannot update itself (" + found.folder +
                           " is not the target of a `current` link beside it); update it the way it was installed");
  }
  if (access(found.root.c_str(), W_OK) != 0) {
    return std::unexpected("the installation folder " + found.root + " is not writable");
  }
  return found;
}

std::string staging_prefix(const Installation& installation) { return installation.root + "/.update-"; }

std::expected<std::string, std::string> install_download(const Installation& installation, const std::string& archive,
                                                         const std::string& version, const std::string&,
                                                         const std::string& staging,
                                                         const std::function<void()>& before_exit) {
  const std::string unpacked = staging + "/unpacked";
  std::error_code ec;
  fs::create_directory(unpacked, ec);
  if (ec) return std::unexpected("cannot create " + unpacked + ": " + ec.message());
  if (auto done = unpack(archive, unpacked); !done) return std::unexpected(done.error());
  const std::string content = version_folder(unpacked);

  struct stat st{};
  const std::string program = content + "/" + installation.program;
  if (stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR)) {
    return std::unexpected("the update does not contain the program " + installation.program);
  }

  // A folder of this version left by an earlier attempt is moved aside and dropped with the
  // staging folder; `current` never points at it, as this version is newer than the running one.
  const std::string target = installation.root + "/" + version;
  if (fs::exists(fs::symlink_status(target))) {
    fs::rename(target, staging + "/replaced", ec);
    if (ec) return std::unexpected("cannot replace " + target + ": " + ec.message());
  }
  fs::rename(content, target, ec);
  if (ec) return std::unexpected("cannot move the update to " + target + ": " + ec.message());

  // The new link is made beside the old one and renamed over it: `current` always exists.
  const std::string next = installation.root + "/.current-" + version;
  fs::remove(next, ec);
  if (symlink(version.c_str(), next.c_str()) != 0) return std::unexpected("cannot create " + next + ": " + errno_text());
  if (std::rename(next.c_str(), (installation.root + "/current").c_str()) != 0) {
    const std::string why = errno_text();
    fs::remove(next, ec);
    return std::unexpected("cannot switch " + installation.root + "/current: " + why);
  }
  if (before_exit) before_exit();
  return installation.root + "/current/" + installation.program;
}

}  // namespace shell::update
