// The taskbar badge and flash on a real top-level window, through the page's operation: a count
// and its clearing never fail the program, whatever the taskbar answers; under Wine, which keeps
// no taskbar button for the badge, what it answers is all there is to see.
#include <windows.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "shell/commands.h"
#include "shell/win32/taskbar_attention.h"
#include "shell/win32/window_operations.h"

namespace {

HWND make_window() {
  WNDCLASSW wc{};
  wc.lpfnWndProc = DefWindowProcW;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"TarvelAttentionTest";
  RegisterClassW(&wc);
  HWND w = CreateWindowExW(0, wc.lpszClassName, L"Attention", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr, nullptr,
                           wc.hInstance, nullptr);
  if (w) ShowWindow(w, SW_SHOWNOACTIVATE);
  return w;
}

TEST(TaskbarAttention, ACountAndItsClearingThroughTheOperation) {
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  HWND w = make_window();
  ASSERT_NE(w, nullptr);
  shell::CommandTable table;
  shell::add_window_operations(table, [w] { return w; });
  const auto* op = table.find("shell:window.request_attention");
  ASSERT_NE(op, nullptr);
  // The arguments are checked as for every operation.
  EXPECT_FALSE(shell::check_args(*op, shell::Json{{"count", -1}, {"flash", true}}));
  EXPECT_FALSE(shell::check_args(*op, shell::Json{{"count", 1}}));
  for (const auto& [count, flash] : {std::pair{3, true}, {12, false}, {0, false}}) {
    SCOPED_TRACE(count);
    const auto done = shell::win32::request_attention(w, count, flash);
    // Either shown, or the taskbar's own reason: never a crash, never an empty text.
    RecordProperty("count_" + std::to_string(count), done ? std::string("shown") : done.error());
    std::printf("taskbar for %d: %s\n", count, done ? "shown" : done.error().c_str());
    if (!done) {
      EXPECT_TRUE(done.error().starts_with("taskbar overlay: HRESULT 0x") || done.error() == "the taskbar is not available")
          << done.error();
    }
  }
  EXPECT_TRUE(IsWindow(w));
  DestroyWindow(w);
  if (SUCCEEDED(com)) CoUninitialize();
}

}  // namespace
