#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "shell/files.h"
#include "shell/autostart.h"
#include "shell/linux/opener.h"
#include "test_home.h"

namespace fs = std::filesystem;

namespace {
const fs::path& home = test_home();

bool validates(const std::string& file) {
  return std::system(("desktop-file-validate '" + file + "' >/dev/null 2>&1").c_str()) == 0;
}
}  // namespace

TEST(Autostart, EnableWritesAValidEntryDisableRemovesIt) {
  shell::Autostart autostart("com.brindlex.tarvel", "Tarvel", "/opt/Tarvel App/tarvel-desktop");
  EXPECT_EQ(autostart.entry_path(), (home / "config/autostart/com.brindlex.tarvel.desktop").string());
  EXPECT_EQ(autostart.is_enabled(), false);
  ASSERT_TRUE(autostart.enable());
  EXPECT_EQ(autostart.is_enabled(), true);
  EXPECT_TRUE(validates(autostart.entry_path()));
  const auto entry = shell::read_file(autostart.entry_path()).value();
  EXPECT_NE(entry.find("Exec=\"/opt/Tarvel App/tarvel-desktop\"\n"), std::string::npos) << entry;
  ASSERT_TRUE(autostart.enable());  // again: still one valid entry
  EXPECT_EQ(autostart.is_enabled(), true);
  ASSERT_TRUE(autostart.disable());
  EXPECT_FALSE(fs::exists(autostart.entry_path()));
  EXPECT_EQ(autostart.is_enabled(), false);
  EXPECT_TRUE(autostart.disable());  // disabling what is disabled is fine
}

TEST(Autostart, EntriesSwitchedOffByTheDesktopCountAsDisabled) {
  shell::Autostart autostart("com.example.off", "Off", "/bin/true");
  const char* switched_off[] = {"X-GNOME-Autostart-enabled=false\n", "Hidden=true\n"};
  for (const char* line : switched_off) {
    ASSERT_TRUE(shell::write_file_atomic(autostart.entry_path(),
                                         std::string("[Desktop Entry]\nType=Application\nName=Off\nExec=/bin/true\n") +
                                             line));
    EXPECT_EQ(autostart.is_enabled(), false) << line;
  }
  ASSERT_TRUE(shell::write_file_atomic(autostart.entry_path(), "not an entry"));
  EXPECT_FALSE(autostart.is_enabled().has_value());
}

TEST(Autostart, AnEnabledEntryForAnotherPathIsMadeToStartThisOne) {
  const shell::Autostart old_version("com.example.moved", "Moved", "/opt/tarvel/0.23.0/tarvel-desktop");
  const shell::Autostart now("com.example.moved", "Moved", "/opt/tarvel/current/tarvel-desktop");
  EXPECT_EQ(now.refresh(), false) << "no entry: nothing to do";
  EXPECT_FALSE(fs::exists(now.entry_path()));

  ASSERT_TRUE(old_version.enable());
  ASSERT_TRUE(shell::write_file_atomic(
      now.entry_path(), shell::read_file(now.entry_path()).value() + "# kept\nX-GNOME-Autostart-Delay=10\n", 0644));
  EXPECT_EQ(now.refresh(), true);
  const auto entry = shell::read_file(now.entry_path()).value();
  EXPECT_NE(entry.find("\nExec=/opt/tarvel/current/tarvel-desktop\n"), std::string::npos) << entry;
  EXPECT_EQ(entry.find("0.23.0"), std::string::npos) << entry;
  EXPECT_NE(entry.find("# kept\nX-GNOME-Autostart-Delay=10\n"), std::string::npos) << "the user's own lines stay";
  EXPECT_TRUE(validates(now.entry_path()));
  EXPECT_EQ(now.is_enabled(), true);
  EXPECT_EQ(now.refresh(), false) << "already right: not written again";
  EXPECT_EQ(shell::read_file(now.entry_path()).value(), entry);

  // Switched off by the user: left as it is.
  const std::string off = "[Desktop Entry]\nType=Application\nName=Moved\nExec=/old/path\nHidden=true\n";
  ASSERT_TRUE(shell::write_file_atomic(now.entry_path(), off, 0644));
  EXPECT_EQ(now.refresh(), false);
  EXPECT_EQ(shell::read_file(now.entry_path()).value(), off);
}

TEST(Opener, WhatMayBeOpened) {
  const fs::path folder = home / "work folder";
  fs::create_directories(folder);
  std::ofstream(folder / "notes.txt") << "x";
  std::ofstream(folder / "run.sh") << "#!/bin/sh\n";
  fs::permissions(folder / "run.sh", fs::perms::owner_all);
  std::ofstream(folder / "evil.desktop") << "[Desktop Entry]\n";
  // Files a handler would run though none of them may be executed: a launcher under another
  // spelling or behind a link, Java and Windows programs, a script, a program with a harmless name.
  std::ofstream(folder / "b.DESKTOP") << "[Desktop Entry]\n";
  fs::create_symlink(folder / "evil.desktop", folder / "readme.txt");
  std::ofstream(folder / "tool.jar") << "PK";
  std::ofstream(folder / "setup.exe") << "MZ";
  std::ofstream(folder / "install.sh") << "echo hi\n";
  fs::copy_file("/bin/true", folder / "data.bin");
  fs::permissions(folder / "data.bin", fs::perms::owner_read | fs::perms::owner_write);
  std::ofstream(folder / "report.pdf") << "%PDF-1.4\n";
  fs::create_symlink(folder / "report.pdf", folder / "latest");
  struct Case {
    std::string target;
    std::string uri;  // empty: refused
  } cases[] = {
      {"https://tarvel.example.com/docs?a=1", "https://tarvel.example.com/docs?a=1"},
      {"http://localhost:3030/", "http://localhost:3030/"},
      {"mailto:help@example.com", "mailto:help@example.com"},
      // A mail program would attach the named file.
      {"mailto:a@example.com?subject=Hi&attach=/home/u/.ssh/id_rsa&body=x",
       "mailto:a@example.com?subject=Hi&body=x"},
      {"mailto:a@example.com?ATTACHMENT=%2Fetc%2Fshadow&%61ttach=x", "mailto:a@example.com"},
      {folder.string(), "file://" + home.string() + "/work%20folder"},
      {(folder / "notes.txt").string(), "file://" + home.string() + "/work%20folder/notes.txt"},
      {"file://" + (folder / "notes.txt").string(), ""},
      {(folder / "run.sh").string(), ""},
      {(folder / "evil.desktop").string(), ""},
      {(folder / "b.DESKTOP").string(), ""},
      {(folder / "readme.txt").string(), ""},
      {(folder / "tool.jar").string(), ""},
      {(folder / "setup.exe").string(), ""},
      {(folder / "install.sh").string(), ""},
      {(folder / "data.bin").string(), ""},
      {(folder / "report.pdf").string(), "file://" + home.string() + "/work%20folder/report.pdf"},
      {(folder / "latest").string(), "file://" + home.string() + "/work%20folder/report.pdf"},
      {(folder / "missing").string(), ""},
      {"notes.txt", ""},
      {"javascript:alert(1)", ""},
      {"smb://server/share", ""},
      {"/dev/null", ""},
  };
  for (const auto& c : cases) {
    const auto uri = shell::openable_uri(c.target);
    if (c.uri.empty()) {
      EXPECT_FALSE(uri) << c.target;
    } else {
      ASSERT_TRUE(uri) << c.target << ": " << uri.error();
      EXPECT_EQ(*uri, c.uri);
    }
  }
}

TEST(Opener, HandsAnHttpsLinkToTheDesktopDefaultHandler) {
  const fs::path record = home / "opened.txt";
  const fs::path apps = home / "data/applications";
  fs::create_directories(apps);
  std::ofstream(apps / "recorder.desktop") << "[Desktop Entry]\nType=Application\nName=Recorder\n"
                                              "Exec=sh -c 'echo \"$1\" >> "
                                           << record.string()
                                           << "' sh %u\nMimeType=x-scheme-handler/https;\nNoDisplay=true\n";
  fs::create_directories(home / "config");
  std::ofstream(home / "config/mimeapps.list") << "[Default Applications]\nx-scheme-handler/https=recorder.desktop\n";

  ASSERT_TRUE(shell::open_with_desktop("https://tarvel.example.com/a?b=c"));
  // The shell creates the file before echo writes the line: wait for the whole line.
  for (int i = 0; i < 100 && !shell::read_file(record.string()).value_or("").ends_with("\n"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(shell::read_file(record.string()).value_or(""), "https://tarvel.example.com/a?b=c\n");
  EXPECT_FALSE(shell::open_with_desktop("file:///etc/passwd"));
}
