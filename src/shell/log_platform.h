#pragma once
// What the logger (shell/log.cpp) asks of the platform: shell/log_posix.cpp with
// shell/linux/log_glib.cpp, or shell/win32/log.cpp.
#include <ctime>

namespace shell::log::platform {

// Whether colour is on when the style is left to the logger: on a terminal (POSIX); never on
// Windows, whose console may not speak escape sequences.
bool colour_by_default();

// `t` as UTC calendar time.
std::tm utc(std::time_t t);

// Routes the UI toolkit's own messages through the logger (Linux: GLib's and GTK's, under the
// targets "glib::<domain>"); nothing where the toolkit has none.
void route_toolkit_messages();

}  // namespace shell::log::platform
