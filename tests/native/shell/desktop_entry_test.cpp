#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "shell/linux/desktop_entry.h"

namespace fs = std::filesystem;

TEST(DesktopEntry, ExecArgumentQuoting) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/usr/bin/tarvel-desktop", "/usr/bin/tarvel-desktop"},
      {"/opt/My Apps/tarvel", R"("/opt/My Apps/tarvel")"},
      {"/opt/a\"b/t", R"("/opt/a\\"b/t")"},
      {"/opt/$HOME/t", R"("/opt/\\$HOME/t")"},
      {"/opt/back\\slash/t", R"("/opt/back\\\\slash/t")"},
      {"/opt/100%/t", "/opt/100%%/t"},
      {"/opt/a=b/t", R"("/opt/a=b/t")"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::desktop::exec_argument(c.in), c.out) << c.in;
}

// Every entry the program writes must pass the freedesktop.org validator.
TEST(DesktopEntry, SchemeHandlerEntryValidates) {
  const fs::path dir = fs::temp_directory_path() / ("entry-test-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const char* paths[] = {"/usr/bin/tarvel-desktop", "/opt/My Apps/tarvel \"x\" $y\\z 100%"};
  for (const char* exe : paths) {
    const auto file = dir / "com.brindlex.tarvel-handler.desktop";
    std::ofstream(file) << shell::desktop::scheme_handler_entry("Tarvel", exe, {"tarvel"});
    const std::string cmd = "desktop-file-validate '" + file.string() + "' 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    const int status = pclose(p);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out.find("error"), std::string::npos) << out;
  }
  fs::remove_all(dir);
}
