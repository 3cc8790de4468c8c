// Threads on Windows.
#include <windows.h>
#include <process.h>

#include "os/thread.h"
#include "os/win32/wide.h"

namespace tarvel::os {

bool run_with_stack(std::size_t stack_bytes, const std::function<void()>& body) {
  // The C runtime's own thread start, so the runtime's per-thread state is set up for `body`.
  const uintptr_t handle = _beginthreadex(
      nullptr, static_cast<unsigned>(stack_bytes),
      [](void* data) -> unsigned {
        (*static_cast<const std::function<void()>*>(data))();
        return 0;
      },
      const_cast<std::function<void()>*>(&body), STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (handle == 0) return false;
  WaitForSingleObject(reinterpret_cast<HANDLE>(handle), INFINITE);
  CloseHandle(reinterpret_cast<HANDLE>(handle));
  return true;
}

void name_this_thread(const char* name) {
  // SetThreadDescription came with Windows 10 1607: looked up, so older systems just go without.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (set) set(GetCurrentThread(), win32::widen(name).c_str());
}

}  // namespace tarvel::os
