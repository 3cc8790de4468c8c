#pragma once
// The links the desktop may be asked to open for the page, the same on every platform.
#include <expected>
#include <string>
#include <string_view>

namespace shell {

// An http, https or mailto URL as the text to hand to the desktop (a mailto without the fields
// that make a mail program attach a local file); anything else is refused with "opening this is
// not allowed: <target>".
std::expected<std::string, std::string> openable_link(std::string_view target);

}  // namespace shell
