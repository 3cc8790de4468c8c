#pragma once
// Where the single instance keeps its socket and lock. The user's runtime folder is the place,
// but a session can hand the program one it cannot use (a path too long for a socket, a file, a
// folder of another user, as su and some remote shells leave behind); then a private folder of
// this user in the temporary folder serves instead, and the program says why.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>

namespace shell {

struct RuntimeFolder {
  std::string path;                    // exists, is this user's and no one else's
  std::optional<std::string> warning;  // what was wrong with the usual folder, when not used
};

// `<runtime dir>/<identifier>` (XDG_RUNTIME_DIR, else the cache folder), or
// `<TMPDIR or /tmp>/<identifier>-<uid>`; each must hold a socket named `socket_name`. An error
// when neither can be used safely.
std::expected<RuntimeFolder, std::string> runtime_folder(const std::string& identifier,
                                                         const std::string& socket_name);

}  // namespace shell
