#pragma once
// Drawing the user's eye to the window from outside it while something waits on the user, as the
// page asks with "shell:window.request_attention" {count, flash}: Windows overlays the count on
// the taskbar button and, for `flash` while the window is not in front, flashes the button once
// (shell/win32/taskbar_attention.cpp); Linux sets the window's urgency hint while the count is
// not 0 (shell/linux/window_operations.cpp). A count of 0 clears it all.
#include <cstdint>
#include <string>

namespace shell {

// The text of the taskbar badge for `count`: none for 0, the number up to 9, then "9+" (the badge
// is 16 pixels wide).
std::string attention_badge(std::uint64_t count);

// What the badge says to a screen reader: "1 waiting", empty for 0.
std::string attention_description(std::uint64_t count);

}  // namespace shell
