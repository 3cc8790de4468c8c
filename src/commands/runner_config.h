#pragma once
// The runner configuration file `.tarvel-runner.json` in the user's home folder: what it says,
// writing it from an enrollment result, and removing it.
#include <expected>
#include <optional>
#include <string>

#include "os/env.h"
#include "shell/commands.h"

namespace tarvel::commands {

inline constexpr const char* kRunnerConfigName = ".tarvel-runner.json";
inline constexpr const char* kNoHomeDirectory = "no home directory";
// In front of the JSON reader's message when the file cannot be parsed.
inline constexpr const char* kInvalidConfigLabel = "invalid runner config: ";
// A file larger than this is not read (it reads as not enrolled).
inline constexpr size_t kRunnerConfigMaxBytes = 16 * 1024 * 1024;
// A file nested deeper than this is refused like invalid JSON.
inline constexpr size_t kRunnerConfigMaxNesting = 512;

// $HOME, or $USERPROFILE when HOME is not set, joined with `.tarvel-runner.json`.
std::optional<std::string> runner_config_path(const os::Env& env);

// {"enrolled": bool} and, when known, `server`, `runnerId`, `name`, `capabilities`, in that order.
// The API key is never part of it. Error: kInvalidConfigLabel and the JSON reader's message.
std::expected<nlohmann::ordered_json, std::string> read_runner_config(const std::optional<std::string>& path);

struct EnrollResult {
  std::string server;
  std::string api_key;
  std::string runner_id;
  std::string name;
  std::optional<shell::Json> capabilities;  // null counts as absent
  std::optional<std::string> chat_token;    // null counts as absent

  // From the page's object (its required fields already checked to be strings).
  static std::expected<EnrollResult, std::string> from_json(const shell::Json& value);
};

// The file's text: the keys apiKey, capabilities, name, runnerId, server, pretty-printed with two
// spaces per level and no final newline.
std::string runner_config_text(const EnrollResult& result);

// Writes the file (atomically, owner-only), then, with a chat token, `chatToken` and `serverUrl`
// in the settings store.
std::expected<void, std::string> write_runner_config(const std::optional<std::string>& path, const EnrollResult& result);

// Deletes the file (a missing one is fine), then removes `chatToken` and `serverUrl` from the
// settings store. Stopping the runner and the tray are the caller's.
std::expected<void, std::string> remove_runner_config(const std::optional<std::string>& path);

}  // namespace tarvel::commands
