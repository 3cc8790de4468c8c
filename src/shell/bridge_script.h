#pragma once
// The page's end of the bridge: the script that defines `window.__shell` before any page script
// runs, for the web view of each platform.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shell {

// How the script reaches the native side.
// - WebKit: `window.webkit.messageHandlers.bridge.postMessage(text)`, whose promise is the reply.
// - WebView2: `window.chrome.webview.postMessage("<id> " + text)`; the answer comes back as a web
//   message {"id": <id>, "result": "<JSON text>"} or {"id": <id>, "error": "<message>"}.
enum class BridgeTransport { WebKit, WebView2 };

// The script, injected at document start; it acts in the top frame only. Its calls carry `key`
// (see bridge_key()) beside the call itself: {key, call: {cmd, args}}. Events named in
// `held_events` that arrive while nothing listens to them are kept for the first listener. With
// `automation`, it also keeps `__shell.debug` for tests: content-security-policy violations, the
// delivery count, every held-kind event handed to listeners, as [name, payload], and
// `post(message)`, which sends any message as the call.
std::string bridge_script(BridgeTransport transport, bool automation, const std::vector<std::string>& held_events,
                          const std::string& key);

// A fresh random secret for one run. The message handler is reachable from every frame of the
// page, and the web view does not say which frame called; only the script of the top frame
// holds the key, so a call that carries it came from the top frame.
std::string bridge_key();

// The page function the native side calls with a batch of events: a plain property path, which
// JavaScriptCore calls with a JSON argument without compiling the script (DeliveryForm).
inline constexpr const char* kDeliverFunction = "window.__shell.deliver";

// WebView2: the call id in front of a posted message, and the message after it (for
// Bridge::receive); none when the text does not start with "<digits> ", which leaves no call to
// answer.
std::optional<std::pair<std::uint64_t, std::string_view>> split_call_id(std::string_view text);
// WebView2: the web message (JSON) that answers call `id`.
std::string call_answer_message(std::uint64_t id, const std::expected<std::string, std::string>& answer);

}  // namespace shell
