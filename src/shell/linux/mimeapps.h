#pragma once
// Edits of the user's mimeapps.list made line by line: whatever else the file holds (comments,
// other groups and keys, lines a key-file parser would reject) is kept byte for byte.
#include <optional>
#include <string>
#include <string_view>

namespace shell::mimeapps {

// `text` with `entry` as the default for `key` ([Default Applications]) and first among the
// associations of `key` ([Added Associations]), the others kept behind it; none when the file
// already says both.
std::optional<std::string> claim(std::string_view text, std::string_view key, std::string_view entry);

}  // namespace shell::mimeapps
