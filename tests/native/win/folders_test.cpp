// The user's folders on Windows, against what the profile's own environment names.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>

#include "config.h"
#include "os/win32/wide.h"
#include "settings.h"
#include "shell/paths.h"

namespace {

namespace fs = std::filesystem;

std::string environment(const wchar_t* name) {
  const wchar_t* value = _wgetenv(name);
  return value ? tarvel::os::win32::narrow(value) : std::string();
}

// Paths compared as Windows does: without regard to case or the kind of separator.
std::string comparable(std::string path) {
  for (char& c : path) c = c == '/' ? '\\' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  while (path.size() > 3 && path.back() == '\\') path.pop_back();
  return path;
}

TEST(WindowsFolders, TheDataFolderIsTheRoamingApplicationData) {
  const std::string appdata = environment(L"APPDATA");
  ASSERT_FALSE(appdata.empty()) << "the profile names no APPDATA";
  EXPECT_EQ(comparable(shell::user_data_dir()), comparable(appdata));
  EXPECT_TRUE(fs::is_directory(fs::path(tarvel::os::win32::widen(shell::user_data_dir()))));
  EXPECT_EQ(shell::app_data_dir("com.example.app"), shell::user_data_dir() + "\\com.example.app");
  EXPECT_EQ(tarvel::settings::path(), shell::user_data_dir() + "\\" + tarvel::kIdentifier + "\\tarvel.json");
}

TEST(WindowsFolders, TheFoldersThePageCanName) {
  struct Case {
    const char* kind;
    std::string expected;  // empty: only checked to be an absolute folder
  } cases[] = {
      {"home", environment(L"USERPROFILE")},
      {"data", environment(L"APPDATA")},
      {"config", environment(L"APPDATA")},
      {"cache", environment(L"LOCALAPPDATA")},
      {"temp", environment(L"TEMP")},
      {"document", ""},
      {"download", ""},
      {"desktop", ""},
  };
  for (const auto& c : cases) {
    const auto folder = shell::user_folder(c.kind);
    ASSERT_TRUE(folder) << c.kind;
    EXPECT_TRUE(fs::path(tarvel::os::win32::widen(*folder)).is_absolute()) << c.kind << ": " << *folder;
    EXPECT_TRUE(fs::is_directory(fs::path(tarvel::os::win32::widen(*folder)))) << c.kind << ": " << *folder;
    if (!c.expected.empty()) {
      EXPECT_EQ(comparable(*folder), comparable(c.expected)) << c.kind;
    }
    EXPECT_FALSE(folder->ends_with("\\")) << c.kind << ": " << *folder;
  }
  EXPECT_EQ(shell::user_folder("appData"), std::nullopt) << "the application's own folder is the shell's to name";
  EXPECT_EQ(shell::user_folder("music"), std::nullopt);
}

}  // namespace
