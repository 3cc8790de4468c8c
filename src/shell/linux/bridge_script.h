#pragma once
#include <string>
#include <vector>

namespace shell {

// The script injected at document start that defines `window.__shell`. Events named in
// `held_events` that arrive while nothing listens to them are kept for the first listener. With
// `automation`, it also keeps `__shell.debug` for tests: content-security-policy violations, the
// delivery count, and every held-kind event handed to listeners, as [name, payload].
std::string bridge_script(bool automation, const std::vector<std::string>& held_events);

// The page function the native side calls with a batch of events.
inline constexpr const char* kDeliverFunction = "window.__shell&&window.__shell.deliver";

}  // namespace shell
