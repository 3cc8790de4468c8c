#pragma once
// Desktop entry files (the freedesktop.org desktop entry format) written by the shell.
#include <string>
#include <string_view>
#include <vector>

namespace shell::desktop {

// One argument of an Exec key, quoted when it holds reserved characters, with the key's own
// string escaping applied ("\" doubled) and "%" doubled so it is not read as a field code.
std::string exec_argument(std::string_view arg);

// A hidden entry that opens links of `schemes` with `executable` ("Exec=<exe> %u").
std::string scheme_handler_entry(std::string_view name, std::string_view executable,
                                 const std::vector<std::string>& schemes);

// The escaping of a value of type string or localestring.
std::string escape_value(std::string_view value);

}  // namespace shell::desktop
