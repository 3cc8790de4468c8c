#pragma once
#include <string>
#include <string_view>

namespace shell {

// The one way a string crosses into a script evaluation: a double-quoted JavaScript string
// literal. Quotes, backslashes, control characters, U+2028/U+2029 and "<" are escaped;
// invalid UTF-8 becomes U+FFFD, so the literal is always valid script.
std::string js_string_literal(std::string_view utf8);

}  // namespace shell
