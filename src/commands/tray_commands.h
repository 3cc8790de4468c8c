#pragma once
// The tray commands of the page: set_tray_attention and set_tray_update_state.
#include <vector>

#include "shell/commands.h"

namespace tarvel {

std::vector<shell::Command> tray_commands();

}  // namespace tarvel
