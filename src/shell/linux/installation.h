#pragma once
// How the running program is installed, told from the file system:
//   an updatable installation  <root>/current -> <version>, the program in <root>/<version>/
//   a system package           <prefix>/bin/<program>, its own files in <prefix>/lib/<program>/
//   anything else (a build tree): no folder of shipped files of its own
#include <optional>
#include <string>

namespace shell::installation {

// The folder of the program `executable` (a resolved path) when it is a version folder of an
// updatable installation, that is when a `current` link stands beside it.
std::optional<std::string> version_folder(const std::string& executable);

// The path that starts this installation: <root>/current/<program> for an updatable one (it names
// the newest version after an update) unless that leads to no program; otherwise `argv0` (made
// absolute against `cwd`, or found on `path_env` when it holds no "/") when it leads to the same
// file as `executable`; otherwise `executable`.
std::string launch_path(const std::string& executable, const std::string& argv0, const std::string& cwd,
                        const std::string& path_env);

// The folder of the files shipped with the program: the version folder of an updatable
// installation, or <prefix>/lib/<program> for a program in <prefix>/bin when that folder exists.
std::optional<std::string> resource_folder(const std::string& executable);

}  // namespace shell::installation
