#pragma once
// Path rules for the page (POSIX paths), as plain functions.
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
