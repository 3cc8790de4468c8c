#pragma once
// The main thread's message loop, the same with and without the window.
#include <windows.h>

namespace shell::win32 {

// Dispatches the thread's messages until `stop` is set (checked after each) or WM_QUIT.
inline void pump_messages_until(const bool& stop) {
  MSG message;
  while (!stop && GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

}  // namespace shell::win32
