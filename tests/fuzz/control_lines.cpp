// The control lines written to the runner: each is one line of JSON that reads back as exactly
// what was put in, and string literals hold no raw control bytes.
#include "control_lines.h"
#include "fuzz_support.h"
#include "os/line_reader.h"
#include "shell/json_depth.h"

namespace {

using shell::Json;

// One control line: a single "\n" at its end and JSON before it.
Json read_line(const std::string& line) {
  fuzz::check(line.ends_with('\n') && line.find('\n') == line.size() - 1, "a control line is not one line");
  return Json::parse(std::string_view(line).substr(0, line.size() - 1));
}

void literal(std::string_view text) {
  const std::string quoted = tarvel::json_string(text);
  fuzz::check(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"', "a literal is not quoted");
  fuzz::check(!fuzz::has_control_byte(quoted), "a literal holds a raw control byte");
  if (tarvel::os::valid_utf8(text)) {
    fuzz::check(Json::parse(quoted) == Json(std::string(text)), "a literal does not read back as its text");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto input = fuzz::text(data, size);
  literal(input);

  // Two strings for the lines that take two: split at the first NUL.
  const size_t cut = std::min(input.find('\0'), input.size());
  const auto first = input.substr(0, cut);
  const auto second = input.substr(std::min(cut + 1, input.size()));
  if (tarvel::os::valid_utf8(input)) {
    fuzz::check(read_line(tarvel::harness_line(first, second)) == Json{{"cmd", first}, {"harness", second}},
                "harness line");
    fuzz::check(read_line(tarvel::login_submit_line(input)) == Json{{"cmd", "claude_login_submit"}, {"code", input}},
                "login submit line");
    fuzz::check(read_line(tarvel::cancel_line(input)) == Json{{"cmd", "cancel"}, {"jobId", input}}, "cancel line");
  }

  // The input as JSON, for the sorted writer and the native-session request.
  if (shell::json_nesting_depth(input) > 64) return 0;
  const Json value = Json::parse(input, nullptr, false);
  if (value.is_discarded()) return 0;
  const std::string compact = tarvel::compact_sorted(value);
  fuzz::check(Json::parse(compact) == value, "compact_sorted does not read back as its value");
  // nlohmann's own writer sorts keys the same way and writes the same escapes.
  fuzz::check(compact == value.dump(), "compact_sorted differs from the sorted dump");
  if (const auto line = tarvel::native_sessions_line(value)) {
    Json expected = value;
    expected["cmd"] = "native_sessions";
    const Json written = read_line(*line);
    fuzz::check(written == expected, "native-session line changed the request");
    const auto op = written.at("op").get<std::string>();
    fuzz::check(op == "list" || op == "read" || op == "live", "native-session line with an unknown op");
  }
  return 0;
}
