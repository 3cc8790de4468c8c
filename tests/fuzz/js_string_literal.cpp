// The one escape into script evaluations: for any bytes, a double-quoted literal with no raw
// control byte, no "<", no line or paragraph separator, valid UTF-8, and (being JSON as well)
// reading back as the input with invalid sequences replaced.
#include "fuzz_support.h"
#include "os/line_reader.h"
#include "shell/commands.h"
#include "shell/js_escape.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto input = fuzz::text(data, size);
  const std::string literal = shell::js_string_literal(input);
  fuzz::check(literal.size() >= 2 && literal.front() == '"' && literal.back() == '"', "not quoted");
  fuzz::check(!fuzz::has_control_byte(literal), "a raw control byte");
  fuzz::check(literal.find('<') == std::string::npos, "a raw \"<\" (could close a script element)");
  fuzz::check(literal.find("\xe2\x80\xa8") == std::string::npos && literal.find("\xe2\x80\xa9") == std::string::npos,
              "a raw line or paragraph separator");
  fuzz::check(tarvel::os::valid_utf8(literal), "invalid UTF-8");
  const auto read = shell::Json::parse(literal, nullptr, false);
  fuzz::check(read.is_string(), "the literal is not a JSON string");
  if (tarvel::os::valid_utf8(input)) fuzz::check(read.get<std::string>() == input, "valid text changed");
  return 0;
}
