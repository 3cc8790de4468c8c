#pragma once
// Path rules for the page (POSIX paths), as plain functions, and the user's folders.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell::paths {

std::string normalize(std::string_view path);  // "." and ".." folded, repeated "/" merged
std::string join(const std::vector<std::string>& parts);
// Resolves right to left until an absolute path is formed, starting from `cwd`.
std::string resolve(const std::vector<std::string>& parts, std::string_view cwd);
std::string dirname(std::string_view path);
std::string basename(std::string_view path);
std::string extname(std::string_view path);
bool is_absolute(std::string_view path);

}  // namespace shell::paths

namespace shell {

// The user's data folder, where applications keep their per-user files: Linux
// $XDG_DATA_HOME (~/.local/share); Windows the roaming application data (%APPDATA%), which is
// what a data folder means there and follows the user between machines of a domain.
std::string user_data_dir();

// <user data folder>/<identifier>, the application's own folder in it.
std::string app_data_dir(std::string_view identifier);

// The user's folder of a kind the page names: "home", "data", "config", "cache", "document",
// "download", "desktop" or "temp"; none for another name.
std::optional<std::string> user_folder(std::string_view kind);

}  // namespace shell
