#pragma once
// The enrollment commands of the page: runner_config, write_runner_config, clear_runner_config,
// enroll_with_token and refresh_chat_token.
#include <functional>
#include <vector>

#include "git.h"
#include "os/env.h"
#include "shell/commands.h"

namespace tarvel {

// Where the runner is and the environment its runs get; read afresh for every call.
struct EnrollmentSources {
  std::function<git::Places(const shell::App&)> places = [](const shell::App& app) { return git::places(app); };
  std::function<os::Env()> environment = [] { return os::current_env(); };
};

std::vector<shell::Command> enrollment_commands(EnrollmentSources sources = {});

}  // namespace tarvel
