#pragma once
// Installing an update, for each platform its own way (Linux: shell/linux/update_install.cpp;
// Windows: shell/win32/update_install.cpp).
//
// Linux: an updatable installation is a folder holding one folder per version and a `current`
// link to the one in use:
//   <root>/current -> 0.23.0
//   <root>/0.23.0/<program> ...
// The release archive (a tarball) holds one folder with the content of a version folder (older
// archives held that content at their root). Installing unpacks it, moves that content into a new
// version folder beside the running one and switches `current` to it in one rename; the old
// folder stays, so nothing the running program uses changes under it.
//
// Windows: an updatable installation is the folder the per-user installer's uninstall entry
// names. The release is that installer: it is written under %TEMP%, the program hands over to it
// and ends, and the installer replaces the program and starts the new version itself.
#include <expected>
#include <functional>
#include <string>

#include "shell/update/manifest.h"

namespace shell::update {

struct Installation {
  std::string root;     // the folder holding the version folders and `current` (Windows: = folder)
  std::string folder;   // the running version's folder
  std::string program;  // the executable's file name
};

// The build that runs, as update endpoints and manifests name it ({"linux", "x86_64", "tarball"}).
Target running_target();

// The processor the program was built for, as those names spell it.
constexpr const char* build_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  return "unknown";
#endif
}

// The installation `executable` belongs to; an error naming why it cannot update itself.
std::expected<Installation, std::string> find_installation(const std::string& executable);

// Where the folder of one attempt is made: create_temp_folder's prefix, whose folder part holds
// nothing else of that name but the folders of earlier attempts. Linux: inside the root (the new
// version is renamed from there); Windows: under %TEMP% (the installer runs from there after the
// program has ended).
std::string staging_prefix(const Installation& installation);

// Installs `download` (already verified, in the attempt's folder `staging`) and runs
// `before_exit` just before control goes to the new version. Linux: unpacks the archive into
// <root>/<version> through `staging`, checks that it holds the program, switches `current` to it,
// then runs the hook; returns the path of the new program, for the caller to start. Windows:
// names the installer <product>-<version>-<arch>-setup.exe in `staging`, runs the hook, and
// starts it to update the installation silently and start the new version; returns an empty
// text: the installer has taken over and the program must end now. A failure after the hook
// has run leaves the program as it was but for what the hook did.
std::expected<std::string, std::string> install_download(const Installation& installation, const std::string& download,
                                                         const std::string& version, const std::string& product,
                                                         const std::string& staging,
                                                         const std::function<void()>& before_exit);

}  // namespace shell::update
