// The whole Windows program, started as a user starts it. Under Wine there is no WebView2
// runtime, so what a user without one sees is what can be checked here: the dialog saying what
// is missing and where to get it, and a clean exit once it is dismissed; and the running marker
// the installer waits on, there while the program runs and gone once it has ended.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "os/win32/wide.h"

namespace {

using tarvel::os::win32::narrow;

constexpr const wchar_t* kRunningMarker = L"Local\\com.brindlex.tarvel.running";

// Whether the running marker exists, asked as the installer asks: ERROR_SUCCESS when it does,
// ERROR_FILE_NOT_FOUND when nothing holds it.
DWORD running_marker() {
  HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, kRunningMarker);
  if (!mutex) return GetLastError();
  CloseHandle(mutex);
  return ERROR_SUCCESS;
}

std::filesystem::path beside_tests(const wchar_t* name) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  return std::filesystem::path(self).parent_path() / name;
}

struct Dialog {
  HWND window = nullptr;
  std::string text;
};

// The message box of process `pid` titled `title`, and the text it shows.
Dialog find_dialog(DWORD pid, const wchar_t* title) {
  Dialog found;
  HWND candidate = nullptr;
  while ((candidate = FindWindowExW(nullptr, candidate, L"#32770", title))) {
    DWORD owner = 0;
    GetWindowThreadProcessId(candidate, &owner);
    if (owner != pid) continue;
    found.window = candidate;
    EnumChildWindows(
        candidate,
        [](HWND child, LPARAM data) -> BOOL {
          wchar_t cls[32] = L"";
          GetClassNameW(child, cls, 32);
          if (std::wstring(cls) != L"Static") return TRUE;
          wchar_t text[2048] = L"";
          GetWindowTextW(child, text, 2048);
          reinterpret_cast<Dialog*>(data)->text += narrow(text);
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&found));
    if (!found.text.empty()) break;
  }
  return found;
}

TEST(ProgramStart, WithoutTheWebViewRuntimeTheUserIsToldWhatToInstallAndTheProgramEnds) {
  ASSERT_EQ(running_marker(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND)) << "there before the program runs";
  const auto program = beside_tests(L"tarvel-desktop.exe");
  ASSERT_TRUE(std::filesystem::exists(program)) << program;
  ASSERT_TRUE(std::filesystem::exists(program.parent_path() / "WebView2Loader.dll"));

  std::wstring command = L"\"" + program.wstring() + L"\"";
  STARTUPINFOW startup{sizeof startup};
  PROCESS_INFORMATION process{};
  ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process));
  CloseHandle(process.hThread);

  Dialog dialog;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!(dialog = find_dialog(process.dwProcessId, L"Tarvel")).window && std::chrono::steady_clock::now() < limit) {
    if (WaitForSingleObject(process.hProcess, 100) == WAIT_OBJECT_0) break;  // ended without telling anyone
  }
  ASSERT_NE(dialog.window, nullptr) << "no dialog appeared";
  EXPECT_NE(dialog.text.find("Tarvel needs the Microsoft Edge WebView2 Runtime"), std::string::npos) << dialog.text;
  EXPECT_NE(dialog.text.find("https://go.microsoft.com/fwlink/p/?LinkId=2124703"), std::string::npos) << dialog.text;
  // Still there until the user dismisses it.
  EXPECT_EQ(WaitForSingleObject(process.hProcess, 500), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(running_marker(), static_cast<DWORD>(ERROR_SUCCESS)) << "the running instance holds no running marker";

  PostMessageW(dialog.window, WM_COMMAND, IDOK, 0);
  ASSERT_EQ(WaitForSingleObject(process.hProcess, 20000), static_cast<DWORD>(WAIT_OBJECT_0));
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  EXPECT_EQ(code, 1u) << "an error exit, not a crash (a crash's code is an NTSTATUS such as 0xC0000005)";
  EXPECT_EQ(running_marker(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND)) << "the running marker outlived the program";
}

}  // namespace
