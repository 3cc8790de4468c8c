#pragma once
// A fresh chat token from a separate run of the runner program (`chat-token`).
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "commands/runner_run.h"
#include "git.h"
#include "os/env.h"

namespace tarvel::commands {

inline constexpr const char* kChatTokenRefreshFailed = "chat token refresh failed";
inline constexpr const char* kNoChatToken = "chat-token returned no token";

// The `chatToken` of the first standard-output line that is a JSON object whose `chatToken` is a
// string (lines split at "\n", a "\r" before it dropped, each trimmed).
std::optional<std::string> chat_token_from_output(std::string_view out);

// Runs `<runtime> <script> chat-token` and waits for it, at most `limit`. The token is never
// logged.
std::expected<std::string, std::string> refresh_chat_token(const git::Places& places, const os::Env& env,
                                                           std::chrono::milliseconds limit = kRunnerRunLimit);

}  // namespace tarvel::commands
