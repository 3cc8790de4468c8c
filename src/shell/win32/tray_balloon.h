#pragma once
// Balloons on the application's tray icon (the latest one made that still exists), for
// notifications where Windows has no toasts to give. The tray icon owns the balloon; the
// notification backend only asks for one and hears its click.
#include <functional>
#include <string>

namespace shell::win32 {

// Longest balloon title and text the shell takes, in UTF-16 units (without the terminator).
inline constexpr size_t kBalloonTitleMost = 63;
inline constexpr size_t kBalloonTextMost = 255;

// `text` cut to at most `most` UTF-16 units, never inside a surrogate pair.
std::wstring cut_utf16(std::wstring text, size_t most);

// Any thread: shows a balloon (no buttons) on the tray icon, replacing the one shown. Fails when
// there is no tray icon or the shell refuses it.
bool show_balloon(const std::string& title, const std::string& text);

// Any thread: whether a tray icon exists that the shell holds, i.e. a balloon can show now.
bool balloon_available();

// Called on the main thread when the user clicks the balloon shown last; one listener, replaced
// by the next (an empty function removes it).
void on_balloon_click(std::function<void()> listener);

}  // namespace shell::win32
