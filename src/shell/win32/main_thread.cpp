// Posting to the main thread on Windows: tasks wait in a queue of our own, and one message to a
// message-only window of the main thread wakes it to run them all. A window (not a thread
// message) is woken inside modal loops too — a message box, a menu, a window being moved — and
// the queue has no bound, where a thread's message queue takes 10,000 messages at most.
#include "shell/main_thread.h"

#include <windows.h>

#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "shell/log.h"

namespace shell {
namespace {

constexpr UINT kRunPosted = WM_APP + 1;
constexpr const wchar_t* kClassName = L"ShellMainThreadWake";

std::thread::id main_id;
HWND wake_window = nullptr;
std::mutex lock;
std::deque<std::function<void()>> tasks;
bool wake_pending = false;  // a wake message is on its way

void run_one(std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    log::error("shell", "posted task failed: {}", e.what());
  } catch (...) {
    log::error("shell", "posted task failed");
  }
}

// Runs what was posted before this turn; what those tasks post runs on the next wake, so a task
// that keeps posting cannot starve the window's own messages.
void run_posted() {
  std::deque<std::function<void()>> now;
  {
    std::lock_guard<std::mutex> guard(lock);
    now.swap(tasks);
    wake_pending = false;
  }
  for (auto& fn : now) run_one(fn);
}

LRESULT CALLBACK wake_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kRunPosted) {
    run_posted();
    return 0;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

}  // namespace

void mark_main_thread() {
  main_id = std::this_thread::get_id();
  if (wake_window) return;
  WNDCLASSEXW cls{};
  cls.cbSize = sizeof cls;
  cls.lpfnWndProc = wake_proc;
  cls.hInstance = GetModuleHandleW(nullptr);
  cls.lpszClassName = kClassName;
  RegisterClassExW(&cls);
  wake_window = CreateWindowExW(0, kClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, cls.hInstance, nullptr);
  // Tasks posted before the window existed wait for the first wake.
  std::lock_guard<std::mutex> guard(lock);
  if (!tasks.empty() && wake_window) {
    wake_pending = true;
    PostMessageW(wake_window, kRunPosted, 0, 0);
  }
}

bool on_main_thread() { return std::this_thread::get_id() == main_id; }

void post_to_main(std::function<void()> fn) {
  std::lock_guard<std::mutex> guard(lock);
  tasks.push_back(std::move(fn));
  if (wake_pending || !wake_window) return;
  wake_pending = PostMessageW(wake_window, kRunPosted, 0, 0) != FALSE;
}

bool run_main_once() {
  bool ran = false;
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
    ran = true;
  }
  // Without the wake window (a thread that never marked itself main) nothing wakes for posts.
  bool queued = false;
  {
    std::lock_guard<std::mutex> guard(lock);
    queued = !tasks.empty();
  }
  if (queued) {
    run_posted();
    ran = true;
  }
  return ran;
}

}  // namespace shell
