#pragma once
#include <string>

namespace shell {

// The script injected at document start that defines `window.__shell`. With `automation`, it
// also keeps `__shell.debug` (content-security-policy violations, delivery count) for tests.
std::string bridge_script(bool automation);

// The page function the native side calls with a batch of events.
inline constexpr const char* kDeliverFunction = "window.__shell&&window.__shell.deliver";

}  // namespace shell
