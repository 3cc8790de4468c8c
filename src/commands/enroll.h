#pragma once
// Enrollment with a pasted token: the token is picked out of whatever the user pasted, and the
// runner program enrolls this machine with it.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "commands/runner_run.h"
#include "git.h"
#include "os/env.h"

namespace tarvel::commands {

inline constexpr const char* kNoServerUrl = "no server URL";
inline constexpr const char* kNoEnrollToken =
    "no enrollment token found — paste the enr_… token or the full install command";
inline constexpr const char* kEnrollmentFailed = "enrollment failed";

// The enrollment token in pasted text: the word after the first "--token"; else the first word
// of at least 4 bytes beginning with "enr_" or "enr-"; else the text when it is a single word.
// White space is Unicode white space.
std::optional<std::string> extract_enroll_token(std::string_view text);

// Runs `<runtime> <script> enroll --server <server> --token <token>` and waits for it, at most
// `limit`.
std::expected<void, std::string> enroll_with_token(const git::Places& places, const os::Env& env,
                                                   std::string_view server, std::string_view token,
                                                   std::chrono::milliseconds limit = kRunnerRunLimit);

}  // namespace tarvel::commands
