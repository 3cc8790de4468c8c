#pragma once
// The tray commands of the page: set_tray_attention and set_tray_update_state.
#include <functional>
#include <string>
#include <vector>

#include "shell/commands.h"
#include "shell/shell.h"

namespace tarvel {

// `executable`: the running program. set_tray_update_state asks its installation whether it
// installs updates itself, as install_update would, so that the tooltip offers no update that
// only the system's package manager can bring.
std::vector<shell::Command> tray_commands(std::function<std::string()> executable = shell::executable_path);

}  // namespace tarvel
