#pragma once
// The lines written to the runner's standard input: compact JSON with sorted keys, one a line.
#include <expected>
#include <string>
#include <string_view>

#include "shell/commands.h"

namespace tarvel {

// The JSON string literal of `text`: quotation mark and backslash escaped, \b \t \n \f \r for
// those controls, \u00xx (lowercase) for the other controls, every other character as its bytes.
std::string json_string(std::string_view text);

// `value` written without white space, object keys at every depth in ascending byte order,
// integers as integers, strings through json_string().
std::string compact_sorted(const shell::Json& value);

// {"cmd":<cmd>,"harness":<harness>} and a newline (the agent sign-in relays).
std::string harness_line(std::string_view cmd, std::string_view harness);
// {"cmd":"claude_login_submit","code":<code>} and a newline.
std::string login_submit_line(std::string_view code);
// {"cmd":"cancel","jobId":<job_id>} and a newline.
std::string cancel_line(std::string_view job_id);
// The `harness` argument of a relay command: "claude" when missing or null.
std::string harness_argument(const shell::Json& args);
// A native-session request checked and written as a control line: it must be an object whose
// `op` is "list", "read" or "live"; `cmd` becomes "native_sessions".
std::expected<std::string, std::string> native_sessions_line(const shell::Json& request);

}  // namespace tarvel
