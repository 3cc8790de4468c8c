#pragma once
// Text for desktop services that read some of their strings as markup (a notification server
// announcing "body-markup", tray hosts reading an item's tooltip as rich text).
#include <string>
#include <string_view>

namespace shell {

// `text` with &, < and > escaped, so that it shows as the text it is.
std::string escape_markup(std::string_view text);

}  // namespace shell
