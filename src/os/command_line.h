#pragma once
// Windows hands a child one command-line text, which the child's C runtime splits back into
// arguments. A pure rule, so it is tested on every platform.
#include <string>
#include <string_view>
#include <vector>

namespace tarvel::os {

// `argument` written so that CommandLineToArgvW and the C runtime read it back unchanged: as it
// is when it holds no blank, tab, line break or double quote (and is not empty); otherwise in
// double quotes, with a double quote escaped by a backslash and the backslashes before a double
// quote or the closing quote doubled.
std::string quote_windows_argument(std::string_view argument);

// The program and its arguments, each quoted, separated by one blank.
std::string windows_command_line(std::string_view program, const std::vector<std::string>& args);

}  // namespace tarvel::os
