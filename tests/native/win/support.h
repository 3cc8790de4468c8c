#pragma once
// Helpers of the Windows tests: the stand-in runner, processes by id.
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "common.h"

namespace testsupport {

namespace fs = std::filesystem;

// The stand-in runner (tests/fixtures/win), built beside the test program.
inline fs::path stand_in_runner() {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  return fs::path(self).parent_path() / STAND_IN_RUNNER;
}

// Whether process `pid` has ended within `limit` (a process id nobody holds any more counts as
// ended).
inline bool process_ends(unsigned long pid, std::chrono::milliseconds limit) {
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (!process) return true;
  const bool ended = WaitForSingleObject(process, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
  CloseHandle(process);
  return ended;
}

}  // namespace testsupport
