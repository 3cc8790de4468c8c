#pragma once
// The notification commands of the page: notify_waiting and notification_permission.
#include <vector>

#include "shell/commands.h"

namespace tarvel {

std::vector<shell::Command> notify_commands();

}  // namespace tarvel
