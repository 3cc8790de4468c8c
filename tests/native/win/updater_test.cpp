// The updater on Windows against real pieces: a manifest and an installer served over HTTP on
// 127.0.0.1, signatures made with libsodium in minisign's formats, the installer's uninstall
// entry in the registry, and the stand-in installer (tests/fixtures/win/stand_in_installer.cpp)
// started through the shell, which records what it was started with.
#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <mutex>
#include <optional>

#include "commands/update_commands.h"
#include "config_values.h"
#include "fake_app.h"
#include "../shell/http_server.h"
#include "os/win32/wide.h"
#include "shell/paths.h"
#include "shell/update/install.h"
#include "shell/update/updater.h"
#include "shell/win32/registry.h"
#include "update/signing.h"
#include "win/runner_fixture.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using tarvel::os::win32::narrow;
using tarvel::os::win32::widen;

constexpr const char* kEntry = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\TarvelDesktop";
constexpr const char* kInstallerName = "Tarvel-0.24.0-x86_64-setup.exe";

fs::path beside_tests(const char* name) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  return fs::path(self).parent_path() / name;
}

fs::path temp_folder() { return fs::path(widen(shell::user_folder("temp").value())); }

// The attempt folders the updater has made under %TEMP%.
std::vector<fs::path> attempt_folders() {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(temp_folder())) {
    const auto name = entry.path().filename().wstring();
    if (name.starts_with(L"tarvel-desktop-update-") && name.size() == 22 + 6) out.push_back(entry.path());
  }
  return out;
}

// How many processes run from a file of this name.
int processes_named(const std::wstring& name) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  PROCESSENTRY32W entry{sizeof entry};
  int n = 0;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    n += CompareStringOrdinal(entry.szExeFile, -1, name.c_str(), -1, TRUE) == CSTR_EQUAL;
  }
  CloseHandle(snapshot);
  return n;
}

// The uninstall entry's InstallLocation, set for one test and put back as it was.
class RegisteredLocation {
 public:
  RegisteredLocation() : saved_(shell::registry::get_string(kEntry, "InstallLocation").value_or(std::nullopt)) {}
  ~RegisteredLocation() {
    if (saved_) {
      shell::registry::set_string(kEntry, "InstallLocation", *saved_);
    } else {
      shell::registry::delete_value(kEntry, "InstallLocation");
    }
  }
  void set(const std::string& folder) { ASSERT_TRUE(shell::registry::set_string(kEntry, "InstallLocation", folder)); }
  void clear() { ASSERT_TRUE(shell::registry::delete_value(kEntry, "InstallLocation")); }

 private:
  std::optional<std::string> saved_;
};

class WindowsUpdater : public ::testing::Test {
 protected:
  Signer signer;
  HttpServer server;
  TempDir work;
  // Installed where a folder name has a space, as "C:\Users\Ann Lee\…" has.
  fs::path installation = work / "Programs" / "Tarvel Test";
  fs::path record = work / "installer-record.txt";
  RegisteredLocation location;

  // %TEMP% for the updater, under a name outside every ANSI code page: the paths it makes there
  // go through every UTF-8 conversion of the download's way.
  fs::path temp = work.path() / L"Temp Zo\u00eb \u66f4\u65b0";
  std::optional<std::wstring> saved_tmp;

  void SetUp() override {
    fs::create_directories(temp);
    wchar_t tmp[MAX_PATH * 2];
    const DWORD n = GetEnvironmentVariableW(L"TMP", tmp, MAX_PATH * 2);
    if (n > 0 && n < MAX_PATH * 2) saved_tmp = tmp;
    ASSERT_TRUE(SetEnvironmentVariableW(L"TMP", temp.wstring().c_str()));
    ASSERT_TRUE(fs::equivalent(temp_folder(), temp)) << "GetTempPathW does not follow TMP";
    write_file(installation / "tarvel-desktop.exe", "the installed program");
    location.set(installation.string());
    ASSERT_TRUE(SetEnvironmentVariableW(L"STAND_IN_INSTALLER_RECORD", record.wstring().c_str()));
    server.on("/latest.json", [this](const ServedRequest&, Exchange& e) {
      std::lock_guard guard(lock_);
      e.send(response(200, "OK", {{"Content-Type", "application/json"}}, manifest_));
    });
    server.on("/files/setup.exe", [this](const ServedRequest&, Exchange& e) {
      std::lock_guard guard(lock_);
      e.send(response(200, "OK", {{"Content-Type", "application/octet-stream"}}, installer_));
    });
  }
  void TearDown() override {
    SetEnvironmentVariableW(L"STAND_IN_INSTALLER_RECORD", nullptr);
    // A started installer's folder is in use until it has ended, and under Wine its file for a
    // moment after that.
    EXPECT_TRUE(eventually([] { return processes_named(widen(kInstallerName)) == 0; }, 20s));
    for (const auto& folder : attempt_folders()) {
      std::error_code ec;
      EXPECT_TRUE(eventually([&] { return fs::remove_all(folder, ec), !ec; }, 20s)) << folder << ": " << ec.message();
    }
    SetEnvironmentVariableW(L"TMP", saved_tmp ? saved_tmp->c_str() : nullptr);
  }

  // Offers 0.24.0 under `platform`: the stand-in installer (or `bytes`), signed, served with
  // `served` in its place when given (a tampered download).
  void offer(const std::string& platform = "windows-x86_64-nsis", std::optional<std::string> bytes = std::nullopt,
             std::optional<std::string> served = std::nullopt) {
    const std::string installer = bytes ? *bytes : read_file(beside_tests(STAND_IN_INSTALLER));
    write_file(work / "signed.exe", installer);
    const std::string signature = signer.sign(work / "signed.exe", "version:0.24.0 file:" + std::string(kInstallerName));
    nlohmann::json platforms = {{platform, {{"url", server.url("/files/setup.exe")}, {"signature", signature}}}};
    std::lock_guard guard(lock_);
    installer_ = served ? *served : installer;
    manifest_ = nlohmann::json{{"version", "0.24.0"}, {"notes", "Faster."}, {"platforms", platforms}}.dump();
  }

  shell::update::Settings settings() const {
    shell::update::Settings s;
    s.endpoints = {server.url("/latest.json")};
    s.pubkey = signer.pubkey();
    s.current_version = "0.23.0";
    s.executable = (installation / "tarvel-desktop.exe").string();
    s.product_name = "Tarvel";
    return s;
  }

  std::unique_ptr<shell::update::Updater> updater() const {
    auto made = shell::update::Updater::create(settings());
    EXPECT_TRUE(made) << made.error();
    return made ? std::move(*made) : nullptr;
  }

  shell::update::Release found(shell::update::Updater& u) const {
    const auto checked = u.check(shell::update::Clock::now() + 20s);
    EXPECT_TRUE(checked && *checked) << (checked ? "no update offered" : checked.error().text);
    return checked && *checked ? **checked : shell::update::Release{};
  }

  size_t downloads() const {
    size_t n = 0;
    for (const auto& r : server.requests()) n += r.path == "/files/setup.exe";
    return n;
  }

  // The stand-in installer's record: its parameters, working folder and own path.
  std::optional<std::vector<std::string>> installer_record(std::chrono::milliseconds limit = 20s) const {
    if (!eventually([&] { return fs::exists(record); }, limit)) return std::nullopt;
    std::vector<std::string> lines;
    std::istringstream in(read_file(record));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  std::mutex lock_;
  std::string manifest_ = "{}";
  std::string installer_;
};

TEST_F(WindowsUpdater, TheCheckFindsTheReleaseForThisBuildUnderEitherWindowsKey) {
  EXPECT_EQ(shell::update::running_target().os, "windows");
  EXPECT_EQ(shell::update::running_target().arch, "x86_64");
  EXPECT_EQ(shell::update::running_target().bundle_type, "nsis");
  EXPECT_TRUE(shell::update::parse_public_key(TARVEL_UPDATE_PUBKEY)) << "the built-in key must read on Windows too";
  for (const std::string platform : {"windows-x86_64-nsis", "windows-x86_64"}) {
    SCOPED_TRACE(platform);
    offer(platform);
    auto u = updater();
    const auto release = found(*u);
    EXPECT_EQ(release.version.text(), "0.24.0");
    EXPECT_EQ(release.url, server.url("/files/setup.exe"));
    EXPECT_EQ(release.notes, "Faster.");
  }
  EXPECT_EQ(server.requests().back().header("accept"), "application/json");

  offer("linux-x86_64");
  const auto missing = updater()->check(shell::update::Clock::now() + 20s);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text.starts_with(
      "none of the platforms `windows-x86_64-nsis`, `windows-x86_64` was found in the response `platforms` object"))
      << missing.error().text;
  EXPECT_EQ(downloads(), 0u) << "a check never downloads";
}

TEST_F(WindowsUpdater, ATamperedInstallerIsRefusedAndNothingIsStarted) {
  std::string installer = read_file(beside_tests(STAND_IN_INSTALLER));
  std::string tampered = installer;
  tampered[tampered.size() / 2] ^= 0x01;
  offer("windows-x86_64-nsis", installer, tampered);
  auto u = updater();
  bool hook_ran = false;
  u->on_before_exit([&] { hook_ran = true; });
  const auto installed = u->download_and_install(found(*u));
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "the signature does not match the downloaded file");
  EXPECT_EQ(downloads(), 1u);
  EXPECT_FALSE(hook_ran) << "the runner was stopped for a download that did not verify";
  EXPECT_EQ(processes_named(widen(kInstallerName)), 0);
  EXPECT_EQ(attempt_folders(), std::vector<fs::path>{}) << "the refused download was left in %TEMP%";
  EXPECT_FALSE(fs::exists(record)) << "the installer was started";
}

TEST_F(WindowsUpdater, AVerifiedInstallerIsStartedFromTempOnTheInstallationAfterTheHook) {
  // What an earlier update left under %TEMP%, and a folder that only looks alike.
  const fs::path stale = temp_folder() / "tarvel-desktop-update-Ab12Cd";
  const fs::path unrelated = temp_folder() / "tarvel-desktop-update-notours";
  write_file(stale / "Tarvel-0.23.0-x86_64-setup.exe", "an earlier installer");
  write_file(unrelated / "kept.txt", "someone else's");
  offer();
  auto u = updater();
  struct AtHook {
    bool ran = false;
    std::vector<fs::path> installers;  // the installer files there were
    int running = -1;                  // processes of the installer that ran
  } at_hook;
  u->on_before_exit([&] {
    at_hook.ran = true;
    for (const auto& folder : attempt_folders()) {
      if (fs::exists(folder / kInstallerName)) at_hook.installers.push_back(folder / kInstallerName);
    }
    at_hook.running = processes_named(widen(kInstallerName));
  });

  const auto installed = u->download_and_install(found(*u));
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(*installed, "") << "the installer takes over: nothing for the program to start";
  ASSERT_TRUE(at_hook.ran);
  ASSERT_EQ(at_hook.installers.size(), 1u) << "the verified installer is written before the hook runs";
  EXPECT_EQ(at_hook.running, 0) << "the installer started before the hook had stopped the runner";
  EXPECT_EQ(server.requests().back().header("accept"), "application/octet-stream");

  const auto lines = installer_record();
  ASSERT_TRUE(lines) << "the stand-in installer did not run";
  ASSERT_EQ(lines->size(), 3u);
  EXPECT_EQ((*lines)[0], "/S /update /D=" + installation.string()) << "the parameters, exactly";
  const fs::path installer = at_hook.installers.front();
  EXPECT_TRUE(fs::equivalent(fs::path(widen((*lines)[2])), installer)) << (*lines)[2];
  EXPECT_TRUE(fs::equivalent(fs::path(widen((*lines)[1])), installer.parent_path())) << (*lines)[1];
  EXPECT_TRUE(fs::equivalent(installer.parent_path().parent_path(), temp_folder()));
  // It outlives the call (the program ends next), and the earlier update's folder is gone.
  EXPECT_TRUE(fs::exists(installer));
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(unrelated / "kept.txt"));
  std::error_code ec;
  fs::remove_all(unrelated, ec);
}

TEST_F(WindowsUpdater, ACopyTheInstallerDidNotRegisterIsRefusedBeforeAnyDownload) {
  offer();
  const std::string other = (work / "Programs" / "Elsewhere").string();
  struct Case {
    const char* name;
    std::optional<std::string> registered;  // none: no InstallLocation at all
    std::string error;                      // empty: accepted
  };
  std::string upper = installation.string();
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Case cases[] = {
      {"no entry", std::nullopt,
       "this copy was not installed by the installer and cannot update itself (no installation is registered); "
       "update it the way it was installed"},
      {"another folder", other,
       "this copy was not installed by the installer and cannot update itself (" + installation.string() +
           " is not the installation folder " + other + "); update it the way it was installed"},
      {"the same folder in other case, with a trailing separator", upper + "\\", ""},
      {"the same folder through a dot-dot", (installation / ".." / "Tarvel Test").string(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.registered) {
      location.set(*c.registered);
    } else {
      location.clear();
    }
    auto u = updater();
    const auto installable = u->installable();
    if (c.error.empty()) {
      EXPECT_TRUE(installable) << installable.error();
      continue;
    }
    ASSERT_FALSE(installable);
    EXPECT_EQ(installable.error(), c.error);
    bool hook_ran = false;
    u->on_before_exit([&] { hook_ran = true; });
    const auto installed = u->download_and_install(found(*u));
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), c.error);
    EXPECT_FALSE(hook_ran);
  }
  EXPECT_EQ(downloads(), 0u);
  EXPECT_EQ(attempt_folders(), std::vector<fs::path>{});
}

TEST_F(WindowsUpdater, AnInstallerThatCannotStartIsAnErrorAndNotAnExit) {
  // Signed and verified, but no program: the shell cannot start it.
  offer("windows-x86_64-nsis", std::string("not a program, though its name ends in .exe\n"));
  auto u = updater();
  bool hook_ran = false;
  u->on_before_exit([&] { hook_ran = true; });
  const auto installed = u->download_and_install(found(*u));
  ASSERT_FALSE(installed);
  EXPECT_TRUE(installed.error().starts_with("cannot start the installer ")) << installed.error();
  EXPECT_NE(installed.error().find(kInstallerName), std::string::npos) << installed.error();
  EXPECT_TRUE(hook_ran) << "the hook runs before the start is tried";
  EXPECT_EQ(attempt_folders(), std::vector<fs::path>{}) << "a failed attempt's folder is removed";
  EXPECT_FALSE(fs::exists(record));
}

// install_update as the page calls it, with the stand-in runner supervised: the hook stops the
// runner; the program ends (exit code 0, nothing relaunched, no answer) once the installer runs;
// a start that fails answers the page with an install error, and the runner is started again.
class WindowsUpdaterWithRunner : public WindowsUpdater {
 protected:
  WindowsRunner runner;  // made before SetUp points TMP elsewhere
};

TEST_F(WindowsUpdaterWithRunner, InstallUpdateStopsTheRunnerAndEndsOnlyWhenTheInstallerRuns) {
  struct Case {
    const char* name;
    std::optional<std::string> installer;  // none: the stand-in installer
    bool ends;
  };
  const Case cases[] = {{"the installer runs", std::nullopt, true},
                        {"the installer cannot start", std::string("no program\n"), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(record, ec);
    offer("windows-x86_64-nsis", c.installer);
    FakeApp app;
    auto supervisor = std::make_shared<tarvel::Supervisor>(runner.options());
    app.manage(supervisor);
    const auto started = supervisor->start(app);
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(app.wait_for_status("running", 1, 20s)) << app.dump();
    const auto runner_pid = app.statuses().back()["pid"].get<unsigned long>();

    std::optional<shell::CommandResult> answer;
    tarvel::install_update(app, settings(), [&](shell::CommandResult r) { answer = std::move(r); });
    EXPECT_TRUE(process_ends(runner_pid, 5s)) << "the runner was not stopped for the installer";
    if (c.ends) {
      EXPECT_FALSE(answer) << "the page was answered though the program ends";
      EXPECT_EQ(app.exit_code(), 0);
      EXPECT_EQ(app.relaunched(), "") << "the installer starts the new version, not the program";
      EXPECT_FALSE(supervisor->running());
      const auto lines = installer_record();
      ASSERT_TRUE(lines) << "the stand-in installer did not run";
      EXPECT_EQ(lines->front(), "/S /update /D=" + installation.string());
    } else {
      ASSERT_TRUE(answer);
      ASSERT_FALSE(*answer);
      EXPECT_TRUE(answer->error().starts_with("install: cannot start the installer ")) << answer->error();
      EXPECT_EQ(app.exit_code(), -1) << "the program was ended";
      EXPECT_TRUE(app.wait_for_status("running", 2, 20s)) << "the runner was not started again\n" << app.dump();
    }
    supervisor->stop();
    EXPECT_TRUE(supervisor->wait_for_threads(10s));
  }
}

}  // namespace
