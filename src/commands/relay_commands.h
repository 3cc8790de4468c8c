#pragma once
// The relays to the running runner: claude_auth_status, claude_login_start, claude_login_submit,
// claude_logout and native_sessions_request, each one control line.
#include <vector>

#include "shell/commands.h"

namespace tarvel {

std::vector<shell::Command> relay_commands();

}  // namespace tarvel
