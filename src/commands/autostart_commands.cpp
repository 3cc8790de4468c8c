#include "commands/commands.h"
#include "shell/shell.h"

namespace tarvel {

void register_autostart_commands(shell::Builder&) {}

}  // namespace tarvel
