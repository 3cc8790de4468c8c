#pragma once
// One waited-for run of the runner program (enrollment, chat token): the runtime with the
// runner script and the given arguments, the program's environment with only PATH replaced, an
// empty standard input, both outputs captured.
#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "git.h"
#include "os/env.h"
#include "os/process.h"

namespace tarvel::commands {

inline constexpr const char* kTarget = "tarvel_desktop_lib::commands";
inline constexpr const char* kRunnerNotFound = "bundled runner not found (build artifact missing)";

// How long a run may take before it is ended and counted as failed.
inline constexpr std::chrono::minutes kRunnerRunLimit{5};

// Runs `<runtime> <script> <args…>`; `what` names the run in the time-out's text. Errors:
// kRunnerNotFound when there is no script; "failed to run the bundled runner: {error} (is `node`
// on PATH?)" when it cannot be started; "{what} did not finish within {limit}" when it was ended
// at the limit.
std::expected<os::Output, std::string> run_runner(const git::Places& places, const os::Env& env,
                                                  const std::vector<std::string>& args, std::string_view what,
                                                  std::chrono::milliseconds limit = kRunnerRunLimit);

// "{what} did not finish within 5 minutes" (the limit in whole minutes, seconds or milliseconds).
std::string timed_out_text(std::string_view what, std::chrono::milliseconds limit);

// `bytes` as UTF-8, every ill-formed sequence replaced by U+FFFD.
std::string decode_lossy(std::string_view bytes);

// The error text of a failed run: its standard error, decoded and trimmed, or `fallback` when
// that is empty.
std::string failure_text(const os::Output& output, std::string_view fallback);

}  // namespace tarvel::commands
