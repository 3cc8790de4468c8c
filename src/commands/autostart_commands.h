#pragma once
// The login autostart commands of the page: autostart_status and set_autostart.
#include <vector>

#include "shell/commands.h"

namespace tarvel {

std::vector<shell::Command> autostart_commands();

}  // namespace tarvel
