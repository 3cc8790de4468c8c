// Where the running program's files are: depends on the installation layout and on the build's
// configuration, so it is kept apart from the discovery rules.
#include <filesystem>

#include "config.h"
#include "git.h"
#include "shell/shell.h"

namespace tarvel::git {

Places places(const shell::App&) { return places_of(shell::executable_path()); }

Places places_of(const std::string& executable) {
  Places p;
  p.build_source_dir = build_source_dir();
  const std::filesystem::path exe = executable;
  if (!exe.empty() && exe.has_parent_path()) p.executable_dir = exe.parent_path().string();
  p.resource_dir = shell::resource_folder_of(executable);
  return p;
}

}  // namespace tarvel::git
