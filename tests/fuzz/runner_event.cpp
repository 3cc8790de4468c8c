// A line of the runner's standard output: an event is JSON that survives a round trip, and only
// a line with something other than white space in it can be one.
#include "fuzz_support.h"
#include "os/line_reader.h"
#include "runner_event.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto line = fuzz::text(data, size);
  const auto event = tarvel::runner_event(line);
  if (!event) {
    // Blank lines go unlogged; everything else says why it was skipped.
    const bool blank = tarvel::os::valid_utf8(line) && tarvel::os::trim_white_space(line).empty();
    fuzz::check(event.error().empty() == blank, "a skipped line is logged unless it is blank");
    return 0;
  }
  fuzz::check(tarvel::os::valid_utf8(line), "an event came from invalid UTF-8");
  fuzz::check(!tarvel::os::trim_white_space(line).empty(), "an event came from a blank line");
  // The page receives the value as JSON text; it must read back as the same value.
  const std::string dumped = event->dump();
  fuzz::check(shell::Json::parse(dumped) == *event, "an event does not survive its own JSON text");
  return 0;
}
