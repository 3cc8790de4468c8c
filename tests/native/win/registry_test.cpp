// Autostart and the link scheme against the registry of the running system (Wine's, in tests).
#include <gtest/gtest.h>
#include <windows.h>

#include "os/win32/wide.h"
#include "shell/autostart.h"
#include "shell/deep_links.h"
#include "shell/win32/registry.h"

namespace {

constexpr const char* kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const char* kApprovedKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
constexpr const char* kExe = "C:\\Program Files\\Tarvel Test\\tarvel-desktop.exe";

// A value read straight through the Windows API, not through the code under test.
std::optional<std::wstring> value_of(const std::wstring& key, const std::wstring& name) {
  wchar_t buffer[1024];
  DWORD size = sizeof buffer;
  if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name.c_str(), RRF_RT_REG_SZ, nullptr, buffer, &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  return std::wstring(buffer);
}

bool key_exists(const std::wstring& key) {
  HKEY handle = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS) return false;
  RegCloseKey(handle);
  return true;
}

class Registry : public ::testing::Test {
 protected:
  void TearDown() override {
    RegDeleteKeyValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", L"TarvelTest");
    RegDeleteKeyValueW(HKEY_CURRENT_USER,
                       L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run", L"TarvelTest");
    RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Classes\\tarvel-test");
  }
};

}  // namespace

TEST_F(Registry, AutostartIsTheRunValueWrittenAndRemoved) {
  const shell::Autostart autostart("com.brindlex.tarvel", "TarvelTest", kExe);
  EXPECT_EQ(autostart.entry_path(), "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\\TarvelTest");
  EXPECT_EQ(autostart.is_enabled(), false);

  ASSERT_TRUE(autostart.enable());
  EXPECT_EQ(value_of(L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", L"TarvelTest"),
            L"\"C:\\Program Files\\Tarvel Test\\tarvel-desktop.exe\"");
  EXPECT_EQ(autostart.is_enabled(), true);
  ASSERT_TRUE(autostart.enable());  // again: still one value, still on
  EXPECT_EQ(autostart.is_enabled(), true);

  ASSERT_TRUE(autostart.disable());
  EXPECT_EQ(value_of(L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", L"TarvelTest"), std::nullopt);
  EXPECT_EQ(autostart.is_enabled(), false);
  EXPECT_TRUE(autostart.disable());  // disabling what is off is no error
}

TEST_F(Registry, AutostartSwitchedOffByTheStartupSettingsCountsAsOff) {
  const shell::Autostart autostart("com.brindlex.tarvel", "TarvelTest", kExe);
  ASSERT_TRUE(autostart.enable());
  const struct {
    BYTE first;
    bool enabled;
  } cases[] = {{0x03, false}, {0x02, true}};
  for (const auto& c : cases) {
    const BYTE approved[12] = {c.first};
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, tarvel::os::win32::widen(kApprovedKey).c_str(), L"TarvelTest",
                              REG_BINARY, approved, sizeof approved),
              ERROR_SUCCESS);
    EXPECT_EQ(autostart.is_enabled(), c.enabled) << int(c.first);
  }
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, tarvel::os::win32::widen(kApprovedKey).c_str(), L"TarvelTest",
                            REG_BINARY, std::array<BYTE, 12>{0x03}.data(), 12),
            ERROR_SUCCESS);
  ASSERT_TRUE(autostart.enable());  // turning it on lifts the switch-off
  EXPECT_EQ(autostart.is_enabled(), true);
}

TEST_F(Registry, AutostartRefreshFollowsTheExecutable) {
  ASSERT_TRUE(shell::registry::set_string(kRunKey, "TarvelTest", "\"C:\\Old\\tarvel-desktop.exe\""));
  const shell::Autostart autostart("com.brindlex.tarvel", "TarvelTest", kExe);
  EXPECT_EQ(autostart.refresh(), true);
  EXPECT_EQ(value_of(L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", L"TarvelTest"),
            L"\"C:\\Program Files\\Tarvel Test\\tarvel-desktop.exe\"");
  EXPECT_EQ(autostart.refresh(), false);  // already right
  ASSERT_TRUE(autostart.disable());
  EXPECT_EQ(autostart.refresh(), false);  // nothing to refresh: not turned on again
  EXPECT_EQ(value_of(L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", L"TarvelTest"), std::nullopt);
}

TEST_F(Registry, LinkSchemeIsThePerUserClassKey) {
  const shell::DeepLinks links("com.brindlex.tarvel", "Tarvel", {"tarvel-test"});
  const auto registered = links.register_schemes(kExe);
  ASSERT_TRUE(registered) << registered.error();
  EXPECT_EQ(*registered, "HKEY_CURRENT_USER\\Software\\Classes\\tarvel-test");
  EXPECT_EQ(value_of(L"Software\\Classes\\tarvel-test", L""), L"URL:Tarvel");
  EXPECT_EQ(value_of(L"Software\\Classes\\tarvel-test", L"URL Protocol"), L"");
  EXPECT_EQ(value_of(L"Software\\Classes\\tarvel-test\\shell\\open\\command", L""),
            L"\"C:\\Program Files\\Tarvel Test\\tarvel-desktop.exe\" \"%1\"");
  // Registering again (every start does) changes nothing.
  ASSERT_TRUE(links.register_schemes(kExe));
  EXPECT_EQ(value_of(L"Software\\Classes\\tarvel-test\\shell\\open\\command", L""),
            L"\"C:\\Program Files\\Tarvel Test\\tarvel-desktop.exe\" \"%1\"");

  // The merged classes view is what Windows looks links up in.
  EXPECT_TRUE(key_exists(L"Software\\Classes\\tarvel-test\\shell\\open\\command"));
  ASSERT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Classes\\tarvel-test"), ERROR_SUCCESS);
  EXPECT_FALSE(key_exists(L"Software\\Classes\\tarvel-test"));
}

TEST(DeepLinks, ALaunchWithOneLinkOfTheSchemeIsOpened) {
  shell::DeepLinks links("com.brindlex.tarvel", "Tarvel", {"tarvel"});
  std::vector<std::string> seen;
  links.on_links_opened([&](const std::vector<std::string>& urls) { seen = urls; });
  links.inspect_launch({"C:\\Tarvel\\tarvel-desktop.exe", "https://example.com/"});
  EXPECT_TRUE(seen.empty());
  links.inspect_launch({"C:\\Tarvel\\tarvel-desktop.exe", "TARVEL://enroll?token=abc"});
  EXPECT_EQ(seen, std::vector<std::string>{"tarvel://enroll?token=abc"});
  EXPECT_EQ(links.current(), "tarvel://enroll?token=abc");
}
