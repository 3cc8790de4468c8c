// How the program is installed on Windows: everything it ships sits beside its executable.
#include <filesystem>

#include "shell/shell.h"

namespace shell {

std::optional<std::string> resource_folder_of(const std::string& executable) {
  const std::filesystem::path exe = executable;
  if (!exe.has_parent_path()) return std::nullopt;
  return exe.parent_path().string();
}

}  // namespace shell
