#include "shell/win32/window_operations.h"

#include <algorithm>

#include "os/win32/wide.h"
#include "shell/operations.h"
#include "shell/win32/dialogs.h"
#include "shell/win32/opener.h"
#include "shell/win32/taskbar_attention.h"

namespace shell {
void add_window_operations(CommandTable& table, std::function<HWND()> window_of) {
  OperationRegistrar r{table};
  auto window_op = [&r, window_of](std::string name, std::function<CommandResult(HWND)> fn) {
    r.sync("window." + std::move(name), {}, [window_of, fn = std::move(fn)](const Json&) { return fn(window_of()); });
  };
  window_op("show", [](HWND w) -> CommandResult {
    ShowWindow(w, IsIconic(w) ? SW_RESTORE : SW_SHOW);
    return Json();
  });
  window_op("hide", [](HWND w) -> CommandResult {
    ShowWindow(w, SW_HIDE);
    return Json();
  });
  window_op("close", [](HWND w) -> CommandResult {
    PostMessageW(w, WM_CLOSE, 0, 0);  // as the close button
    return Json();
  });
  window_op("set_focus", [](HWND w) -> CommandResult {
    ShowWindow(w, IsIconic(w) ? SW_RESTORE : SW_SHOW);
    SetForegroundWindow(w);
    return Json();
  });
  window_op("is_visible", [](HWND w) -> CommandResult { return Json(IsWindowVisible(w) != FALSE); });
  window_op("size", [](HWND w) -> CommandResult {
    // In device-independent pixels, as the window's definition gives them.
    RECT client{};
    GetClientRect(w, &client);
    const int dpi = static_cast<int>(GetDpiForWindow(w));
    return Json{{"width", MulDiv(client.right, USER_DEFAULT_SCREEN_DPI, dpi)},
                {"height", MulDiv(client.bottom, USER_DEFAULT_SCREEN_DPI, dpi)}};
  });
  window_op("screenshot", [](HWND) -> CommandResult {
    return std::unexpected(std::string("window screenshots are not available on Windows yet"));
  });
  window_op("start_dragging", [](HWND w) -> CommandResult {
    // As a press on the title bar: the system moves the window until the button is released.
    ReleaseCapture();
    PostMessageW(w, WM_NCLBUTTONDOWN, HTCAPTION, 0);
    return Json();
  });
  r.sync("window.set_size", {{"width", ArgType::NonNegativeInteger}, {"height", ArgType::NonNegativeInteger}},
         [window_of](const Json& a) -> CommandResult {
           HWND w = window_of();
           const UINT dpi = GetDpiForWindow(w);
           const LONG style = GetWindowLongW(w, GWL_STYLE), ex_style = GetWindowLongW(w, GWL_EXSTYLE);
           RECT frame{0, 0, MulDiv(std::max(1, a["width"].get<int>()), static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI),
                      MulDiv(std::max(1, a["height"].get<int>()), static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI)};
           AdjustWindowRectExForDpi(&frame, static_cast<DWORD>(style), FALSE, static_cast<DWORD>(ex_style), dpi);
           SetWindowPos(w, nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top,
                        SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
           return Json();
         });
  r.sync("window.request_attention", {{"count", ArgType::NonNegativeInteger}, {"flash", ArgType::Boolean}},
         [window_of](const Json& a) -> CommandResult {
           return null_result(win32::request_attention(window_of(), a["count"].get<std::uint64_t>(), a["flash"].get<bool>()));
         });
  add_dialog_operations(table, DialogBackend{
      [window_of](const Json& a, DialogDone done) { dialogs::message(window_of(), a, std::move(done)); },
      [window_of](const Json& a, DialogDone done) { dialogs::open(window_of(), a, std::move(done)); },
      [window_of](const Json& a, DialogDone done) { dialogs::save(window_of(), a, std::move(done)); }});
  r.sync("opener.open", {{"target", ArgType::String}},
         [](const Json& a) { return null_result(open_with_system(a["target"].get<std::string>())); });
}

// The process heap returns what it can by itself; nothing to ask of it.
void release_free_memory() {}

}  // namespace shell
