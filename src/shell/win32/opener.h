#pragma once
// Opening links and files with the system's default handler (ShellExecuteExW).
#include <expected>
#include <string>
#include <string_view>

namespace shell {

// What may be opened, as the text to hand to the shell: http, https and mailto URLs (without
// fields that attach files), and absolute paths (C:\…) of existing folders and of files their
// handler would show rather than run, as the path they resolve to. Refused: other schemes,
// relative paths, network paths (\\host\… — touching one can hand the user's credentials to
// that host), alternate streams, and files that run when opened (everything in PATHEXT and the
// other kinds Windows runs or installs), however their names are spelt.
std::expected<std::string, std::string> openable_target(std::string_view target);

std::expected<void, std::string> open_with_system(std::string_view target);

}  // namespace shell
