// The logger's console and clock on Windows.
#include <ctime>

#include "shell/log_platform.h"

namespace shell::log::platform {

bool colour_by_default() { return false; }

std::tm utc(std::time_t t) {
  std::tm tm{};
  gmtime_s(&tm, &t);
  return tm;
}

// The window toolkit (Win32, WebView2) has no message stream of its own to route.
void route_toolkit_messages() {}

}  // namespace shell::log::platform
