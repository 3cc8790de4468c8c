#pragma once
#include <string>
#include <vector>

namespace shell {

// The script injected at document start, into the top frame only, that defines `window.__shell`.
// Its calls carry `key` (see bridge_key()) beside the call itself: {key, call: {cmd, args}}.
// Events named in `held_events` that arrive while nothing listens to them are kept for the first
// listener. With
// `automation`, it also keeps `__shell.debug` for tests: content-security-policy violations, the
// delivery count, every held-kind event handed to listeners, as [name, payload], and
// `post(message)`, which sends any message as the call.
std::string bridge_script(bool automation, const std::vector<std::string>& held_events, const std::string& key);

// A fresh random secret for one run. The message handler is reachable from every frame of the
// page, and the web view does not say which frame called; only the script of the top frame
// holds the key, so a call that carries it came from the top frame.
std::string bridge_key();

// The page function the native side calls with a batch of events.
inline constexpr const char* kDeliverFunction = "window.__shell&&window.__shell.deliver";

}  // namespace shell
