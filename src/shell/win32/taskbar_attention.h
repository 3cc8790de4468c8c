#pragma once
// The taskbar side of shell/window_attention.h: the count as an overlay badge on the window's
// taskbar button (ITaskbarList3::SetOverlayIcon) and one flash of the button (FlashWindowEx).
#include <windows.h>

#include <cstdint>
#include <expected>
#include <string>

namespace shell::win32 {

// Main thread. Shows `count` on the button (0 takes the badge away) and, with `flash`, flashes it
// once unless the window is in front. Fails with the taskbar's reason; a flash never fails.
std::expected<void, std::string> request_attention(HWND window, std::uint64_t count, bool flash);

}  // namespace shell::win32
