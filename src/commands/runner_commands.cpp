#include "commands/commands.h"
#include "shell/shell.h"

namespace tarvel {

void register_runner_commands(shell::Builder&) {}

}  // namespace tarvel
