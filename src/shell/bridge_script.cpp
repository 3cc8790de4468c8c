#include "shell/bridge_script.h"

#include <nlohmann/json.hpp>

#include <array>
#include <charconv>
#include <limits>
#include <stdexcept>

#include "shell/random.h"

namespace shell {

// bridge_script.js, built in (cmake/embed_text.cmake).
extern const std::string_view kBridgeScriptSource;

namespace {

using nlohmann::json;

std::string json_text(const json& value) { return value.dump(-1, ' ', true, json::error_handler_t::replace); }

}  // namespace

std::string bridge_key() {
  try {
    return random_hex(32);
  } catch (const std::runtime_error&) {
    throw std::runtime_error("no random bytes for the bridge key");
  }
}

std::string bridge_script(BridgeTransport transport, bool automation, const std::vector<std::string>& held_events,
                          const std::string& key) {
  const std::array<std::pair<std::string_view, std::string>, 4> values{{
      {"__SHELL_KEY__", json_text(key)},
      {"__SHELL_AUTOMATION__", automation ? "true" : "false"},
      {"__SHELL_HELD_EVENTS__", json_text(held_events)},
      {"__SHELL_TRANSPORT__", json_text(transport == BridgeTransport::WebView2 ? "webview2" : "webkit")},
  }};
  // One pass over the source: a value is never searched for names itself.
  const std::string_view source = kBridgeScriptSource;
  std::string script;
  script.reserve(source.size() + 256);
  size_t at = 0;
  for (;;) {
    size_t next = std::string_view::npos;
    const std::pair<std::string_view, std::string>* found = nullptr;
    for (const auto& value : values) {
      const size_t i = source.find(value.first, at);
      if (i < next) {
        next = i;
        found = &value;
      }
    }
    if (!found) break;
    script.append(source.substr(at, next - at));
    script += found->second;
    at = next + found->first.size();
  }
  script.append(source.substr(at));
  return script;
}

std::optional<std::pair<std::uint64_t, std::string_view>> split_call_id(std::string_view text) {
  const size_t space = text.find(' ');
  if (space == 0 || space == std::string_view::npos) return std::nullopt;
  for (size_t i = 0; i < space; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  std::uint64_t id = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + space, id);
  if (error != std::errc() || end != text.data() + space) return std::nullopt;  // too large
  return std::pair{id, text.substr(space + 1)};
}

std::string call_answer_message(std::uint64_t id, const std::expected<std::string, std::string>& answer) {
  json message = json::object();
  message["id"] = id;
  if (answer) {
    message["result"] = *answer;
  } else {
    message["error"] = answer.error();
  }
  return message.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace shell
