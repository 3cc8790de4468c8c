#pragma once
// The runner commands of the page: start_runner, stop_runner, restart_runner, runner_running,
// runner_status and kill_job.
#include <vector>

#include "shell/commands.h"

namespace tarvel {

std::vector<shell::Command> runner_commands();

}  // namespace tarvel
