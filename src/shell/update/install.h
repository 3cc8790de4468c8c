#pragma once
// Installing an update, for each platform its own way (Linux: shell/linux/update_install.cpp;
// Windows: shell/win32/update_install.cpp, not written yet).
//
// Linux: an updatable installation is a folder holding one folder per version and a `current`
// link to the one in use:
//   <root>/current -> 0.23.0
//   <root>/0.23.0/<program> ...
// The release archive (a tarball) holds one folder with the content of a version folder (older
// archives held that content at their root). Installing unpacks it, moves that content into a new
// version folder beside the running one and switches `current` to it in one rename; the old
// folder stays, so nothing the running program uses changes under it.
#include <expected>
#include <string>

#include "shell/update/manifest.h"

namespace shell::update {

struct Installation {
  std::string root;     // the folder holding the version folders and `current`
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

// Unpacks `archive` (already verified) into <root>/<version> through a staging folder inside
// `staging`, checks that it holds the program, and switches `current` to it. Returns the path of
// the new program.
std::expected<std::string, std::string> install_archive(const Installation& installation, const std::string& archive,
                                                        const std::string& version, const std::string& staging);

}  // namespace shell::update
