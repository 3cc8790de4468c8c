#include "runner_event.h"

#include <fmt/format.h>

#include "os/line_reader.h"
#include "shell/json_depth.h"

namespace tarvel {

std::expected<shell::Json, std::string> runner_event(std::string_view line) {
  if (!os::valid_utf8(line)) {
    return std::unexpected("runner stdout line is not valid UTF-8, skipped: " + os::show_bytes(line));
  }
  const std::string_view trimmed = os::trim_white_space(line);
  if (trimmed.empty()) return std::unexpected(std::string());
  if (shell::json_nesting_depth(trimmed) > kMaxEventNesting) {
    return std::unexpected(fmt::format("runner stdout line nests deeper than {} levels, skipped: {}", kMaxEventNesting,
                                       os::show_bytes(trimmed)));
  }
  auto value = shell::Json::parse(trimmed, nullptr, false);
  if (value.is_discarded()) return std::unexpected(fmt::format("runner non-json stdout: {}", trimmed));
  return value;
}

}  // namespace tarvel
