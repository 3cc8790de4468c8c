#pragma once
// A guard for JSON from outside: how deeply it nests, counted without parsing, so that text
// nested deeper than a reader allows is refused before a recursive parser sees it.
#include <cstddef>
#include <string_view>

namespace shell {

// How deeply arrays and objects nest in `text`, counting brackets outside strings.
size_t json_nesting_depth(std::string_view text);

}  // namespace shell
