// Opening with the system and the page's dialogs on Windows: what may be handed to the shell,
// and dialogs that answer once dismissed.
#include <windows.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "os/win32/wide.h"
#include "shell/main_loop.h"
#include "shell/main_thread.h"
#include "shell/win32/dialogs.h"
#include "shell/win32/opener.h"

namespace {

namespace fs = std::filesystem;
using shell::Json;
using tarvel::os::win32::narrow;

class TempFolder {
 public:
  TempFolder() {
    wchar_t base[MAX_PATH];
    GetTempPathW(MAX_PATH, base);
    path_ = fs::path(base) / ("opener-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(GetTickCount64()));
    fs::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const {
    const fs::path p = path_ / name;
    std::ofstream(p) << "x";
    return narrow(p.wstring());
  }
  std::string path() const { return narrow(path_.wstring()); }

 private:
  fs::path path_;
};

TEST(WindowsOpener, OpensLinksFoldersAndDocumentsButNothingThatRuns) {
  TempFolder folder;
  const std::string text = folder.file("notes.txt");
  const std::string picture = folder.file("Screen Shot.PNG");
  struct Case {
    std::string target;
    bool allowed;
  } cases[] = {
      {"https://example.com/docs?a=1", true},
      {"http://127.0.0.1:3030/", true},
      {"mailto:someone@example.com?subject=hi", true},
      {text, true},
      {picture, true},
      {folder.path(), true},
      {folder.file("setup.exe"), false},
      {folder.file("SETUP.EXE"), false},
      {folder.file("run.Cmd"), false},
      {folder.file("tool.ps1"), false},
      {folder.file("installer.msi"), false},
      {folder.file("shortcut.lnk"), false},
      {folder.file("page.url"), false},
      {folder.file("settings.reg"), false},
      {folder.file("app.hta"), false},
      {folder.file("disk.iso"), false},
      {text + ":hidden", false},
      {"file:///C:/Windows/win.ini", false},
      {"javascript:alert(1)", false},
      {"notes.txt", false},
      {"C:notes.txt", false},
      {"\\\\attacker.example\\share\\doc.txt", false},
      {"//attacker.example/share/doc.txt", false},
      {"\\\\?\\UNC\\attacker.example\\share\\doc.txt", false},
      {"\\\\?\\C:\\Windows\\win.ini", false},
  };
  for (const auto& c : cases) {
    const auto result = shell::openable_target(c.target);
    EXPECT_EQ(result.has_value(), c.allowed) << c.target << ": " << (result ? *result : result.error());
    if (!c.allowed && result.error().starts_with("opening")) {
      EXPECT_EQ(result.error(), "opening this is not allowed: " + c.target);
    }
  }
  // A mailto link never makes the mail program attach a file.
  EXPECT_EQ(shell::openable_target("mailto:a@example.com?attach=C:%5Csecret.txt&subject=x").value(),
            "mailto:a@example.com?subject=x");
  const auto missing = shell::openable_target(folder.path() + "\\gone.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "no such file or folder: " + folder.path() + "\\gone.txt");
}

TEST(WindowsOpener, WhatPathextNamesIsRefusedToo) {
  TempFolder folder;
  const std::string custom = folder.file("job.tarvelrun");
  ASSERT_TRUE(shell::openable_target(custom)) << "an unknown kind of document opens";
  wchar_t saved[1024] = L"";
  const DWORD had = GetEnvironmentVariableW(L"PATHEXT", saved, 1024);
  SetEnvironmentVariableW(L"PATHEXT", L".COM;.EXE;.TARVELRUN");
  EXPECT_FALSE(shell::openable_target(custom));
  SetEnvironmentVariableW(L"PATHEXT", had ? saved : nullptr);
}

// The dialog of this process titled `title`, once it is shown.
HWND wait_for_dialog(const wchar_t* title) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < limit) {
    HWND found = nullptr;
    while ((found = FindWindowExW(nullptr, found, L"#32770", title))) {
      DWORD pid = 0;
      GetWindowThreadProcessId(found, &pid);
      if (pid == GetCurrentProcessId()) return found;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return nullptr;
}

class WindowsDialogs : public ::testing::Test {
 protected:
  void SetUp() override {
    shell::mark_main_thread();
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  }
  void TearDown() override { CoUninitialize(); }

  // Shows a dialog, lets `act` (on another thread) dismiss it, and returns the answer.
  std::optional<Json> answer_of(void (*show)(HWND, const Json&, shell::dialogs::Done), Json args,
                                const wchar_t* title, UINT button) {
    std::optional<Json> answer;
    show(nullptr, args, [&](Json result) { answer = std::move(result); });
    EXPECT_FALSE(answer) << "answered before the dialog was shown";
    std::atomic<bool> shown{false};
    std::thread dismiss([title, button, &shown] {
      if (HWND dialog = wait_for_dialog(title)) {
        shown = true;
        PostMessageW(dialog, WM_COMMAND, button, 0);
      }
    });
    testsupport::pump_until([&] { return answer.has_value(); }, std::chrono::seconds(20));
    dismiss.join();
    EXPECT_TRUE(shown) << "no dialog was shown";
    return answer;
  }
};

TEST_F(WindowsDialogs, AMessageAnswersNullOnceDismissed) {
  const auto answer = answer_of(&shell::dialogs::message,
                                Json{{"message", "The runner stopped."}, {"title", "Message test"}, {"kind", "warning"}},
                                L"Message test", IDOK);
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->is_null());
}

TEST_F(WindowsDialogs, ACancelledFileDialogAnswersNull) {
  TempFolder folder;
  for (auto show : {&shell::dialogs::open, &shell::dialogs::save}) {
    const auto answer = answer_of(show, Json{{"title", "Pick a file test"}, {"defaultPath", folder.path()}},
                                  L"Pick a file test", IDCANCEL);
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->is_null()) << *answer;
  }
}

}  // namespace
