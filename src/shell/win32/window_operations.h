#pragma once
// The Win32 window's operations for the page.
#include <windows.h>

#include <functional>

#include "shell/commands.h"

namespace shell {

void add_window_operations(CommandTable& table, std::function<HWND()> window);

}  // namespace shell
