#include "commands/runner_config.h"

#include "commands/runner_run.h"
#include "os/line_reader.h"
#include "settings.h"
#include "shell/files.h"
#include "shell/json_depth.h"
#include "shell/log.h"

namespace tarvel::commands {

using shell::Json;

std::optional<std::string> runner_config_path(const os::Env& env) {
  auto home = os::env_get(env, "HOME");
  if (!home) home = os::env_get(env, "USERPROFILE");
  if (!home) return std::nullopt;
  std::string path = *home;
  if (!path.empty() && path.back() != '/') path += '/';
  return path + kRunnerConfigName;
}

std::expected<nlohmann::ordered_json, std::string> read_runner_config(const std::optional<std::string>& path) {
  using Ordered = nlohmann::ordered_json;
  const Ordered not_enrolled = {{"enrolled", false}};
  if (!path) return not_enrolled;
  // None when it cannot be read, is no regular file, or is too large.
  const auto text = shell::read_regular_file(*path, kRunnerConfigMaxBytes);
  if (!text || !os::valid_utf8(*text)) return not_enrolled;
  if (shell::json_nesting_depth(*text) > kRunnerConfigMaxNesting) {
    return std::unexpected(std::string(kInvalidConfigLabel) + "nested deeper than " +
                           std::to_string(kRunnerConfigMaxNesting) + " levels");
  }
  // Read keeping the file's order, so `capabilities` passes through as the runner wrote it.
  Ordered value;
  try {
    value = Ordered::parse(*text);
  } catch (const Ordered::exception& e) {
    return std::unexpected(std::string(kInvalidConfigLabel) + e.what());
  }
  if (!value.is_object()) return not_enrolled;
  Ordered out = Ordered::object();
  const auto key = value.find("apiKey");
  out["enrolled"] = key != value.end() && key->is_string() && !key->get_ref<const std::string&>().empty();
  for (const char* name : {"server", "runnerId", "name"}) {
    if (const auto it = value.find(name); it != value.end() && it->is_string()) out[name] = *it;
  }
  if (const auto it = value.find("capabilities"); it != value.end()) out["capabilities"] = *it;
  return out;
}

std::expected<EnrollResult, std::string> EnrollResult::from_json(const Json& value) {
  if (!value.is_object()) return std::unexpected(std::string("result must be an object"));
  EnrollResult r;
  for (auto [field, name] : {std::pair{&r.server, "server"}, std::pair{&r.api_key, "apiKey"},
                             std::pair{&r.runner_id, "runnerId"}, std::pair{&r.name, "name"}}) {
    const auto it = value.find(name);
    if (it == value.end() || !it->is_string()) {
      return std::unexpected(std::string("invalid args `result` for command `write_runner_config`: `") + name +
                             "` must be a string");
    }
    *field = it->get<std::string>();
  }
  if (const auto it = value.find("capabilities"); it != value.end() && !it->is_null()) r.capabilities = *it;
  if (const auto it = value.find("chatToken"); it != value.end() && !it->is_null()) {
    if (!it->is_string()) {
      return std::unexpected(std::string(
          "invalid args `result` for command `write_runner_config`: `chatToken` must be a string"));
    }
    r.chat_token = it->get<std::string>();
  }
  return r;
}

std::string runner_config_text(const EnrollResult& result) {
  const Json file = {{"apiKey", result.api_key},
                     {"capabilities", result.capabilities.value_or(Json::object())},
                     {"name", result.name},
                     {"runnerId", result.runner_id},
                     {"server", result.server}};
  // Keys in ascending byte order (the object type sorts them), two spaces per level, ": "
  // between key and value, empty containers as {} and [], no final newline.
  return file.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::expected<void, std::string> write_runner_config(const std::optional<std::string>& path,
                                                     const EnrollResult& result) {
  if (!path) return std::unexpected(std::string(kNoHomeDirectory));
  // Atomically, owner-only and never through a link: the file holds the runner's API key, and a
  // half-written one would lose the machine's enrollment.
  if (auto written = shell::write_secret_file(*path, runner_config_text(result)); !written) {
    return std::unexpected("write runner config: " + written.error());
  }
  if (result.chat_token) {
    // A settings file that cannot be read is not replaced by one holding only these two keys.
    const auto store = settings::open();
    if (!store) return std::unexpected("open store: " + store.error());
    const auto saved = (*store)->update([&](Json& s) {
      s["chatToken"] = *result.chat_token;
      s["serverUrl"] = result.server;
    });
    if (!saved) shell::log::warn(kTarget, "saving the settings failed: {}", saved.error());
  }
  shell::log::info(kTarget, "wrote runner config for {}", result.runner_id);
  return {};
}

std::expected<void, std::string> remove_runner_config(const std::optional<std::string>& path) {
  if (path) {
    const auto removed = shell::remove_file(*path);
    if (!removed) return std::unexpected("delete runner config: " + removed.error());
    if (*removed) shell::log::info(kTarget, "cleared runner config at {}", *path);
  }
  const auto saved = settings::update([](Json& s) {
    s.erase("chatToken");
    s.erase("serverUrl");
  });
  if (!saved) shell::log::warn(kTarget, "saving the settings failed: {}", saved.error());
  return {};
}

}  // namespace tarvel::commands
