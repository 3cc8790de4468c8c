#pragma once
#include <string>
#include <string_view>

namespace shell {

// The one way a string crosses into a script evaluation: a double-quoted JavaScript string
// literal. Quotes, backslashes, control characters, U+2028/U+2029 and "<" are escaped;
// invalid UTF-8 becomes U+FFFD, so the literal is always valid script.
std::string js_string_literal(std::string_view utf8);
// The same escaping without the quotes, appended to `out`: pieces escaped apart and joined make
// the literal of the joined text, as long as each piece is whole UTF-8.
void append_js_string_chars(std::string& out, std::string_view utf8);

}  // namespace shell
