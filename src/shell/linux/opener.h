#pragma once
// Opening links and files with the desktop's default handler.
#include <expected>
#include <string>
#include <string_view>

namespace shell {

// What may be opened, as the URI to hand to the desktop: http, https and mailto URLs (without
// fields that attach files), and absolute paths of existing folders or files that their handler
// would show rather than run, as the path they resolve to. Everything else — other schemes, file:
// URLs, relative paths, programs, scripts, launchers, installers, whatever their permissions and
// however their names are spelt — is refused.
std::expected<std::string, std::string> openable_uri(std::string_view target);

std::expected<void, std::string> open_with_desktop(std::string_view target);

}  // namespace shell
