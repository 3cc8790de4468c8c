#pragma once
// check_for_updates and install_update: the updater set up afresh for every call, the check's
// time limit, the result the page reads, and the runner kept out of the installer's way.
#include <chrono>
#include <vector>

#include "shell/commands.h"
#include "shell/update/updater.h"

namespace tarvel {

inline constexpr const char* kCheckTimedOut = "check timed out — couldn't reach the update server";
inline constexpr const char* kNoUpdateAvailable = "no update available";
inline constexpr auto kCheckLimit = std::chrono::seconds(15);

// {"available":…,"version":…,"body":…} as JSON text, in that order.
shell::CommandResult check_for_updates(shell::App& app, shell::update::Settings settings,
                                       std::chrono::milliseconds limit = kCheckLimit);

// Answers only when the update cannot be installed; on success the program hands over to the
// new version and the call is never answered.
void install_update(shell::App& app, shell::update::Settings settings, shell::Responder respond);

// The two commands, each running on a thread of its own with `settings()` read per call.
std::vector<shell::Command> update_commands(std::function<shell::update::Settings()> settings);

}  // namespace tarvel
