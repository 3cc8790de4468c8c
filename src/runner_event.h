#pragma once
// What one line of the runner's standard output holds.
#include <expected>
#include <string>
#include <string_view>

#include "shell/commands.h"

namespace tarvel {

// A line nested deeper than this is not taken as an event: handing it on would recurse that deep.
inline constexpr size_t kMaxEventNesting = 512;

// The JSON value of a runner output line (without its line end), or why it is skipped: the debug
// log line to write, empty for a blank line.
std::expected<shell::Json, std::string> runner_event(std::string_view line);

}  // namespace tarvel
