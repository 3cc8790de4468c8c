#pragma once
// The native side's view of the page's settings file `tarvel.json` (in the per-user data folder
// of the application). The page owns most keys; the native side reads `workDir` and
// `keepWorkDir` and writes `serverUrl` and `chatToken` at enrollment.
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "shell/commands.h"
#include "shell/store.h"

namespace tarvel::settings {

// The file's path: <data dir>/com.brindlex.tarvel/tarvel.json (shell::user_data_dir(): Linux
// $XDG_DATA_HOME, Windows %APPDATA%).
std::string path();

// The file as one JSON object; an empty object when it is missing or unreadable.
shell::Json load();

// The store of the file, or why the file cannot be read (a file that cannot be read is never
// written over).
std::expected<std::shared_ptr<shell::Store>, std::string> open();

// Reads the file, applies `change` and saves it atomically with owner-only permissions.
std::expected<void, std::string> update(const std::function<void(shell::Json&)>& change);

}  // namespace tarvel::settings
