// The two files that hold an enrollment, `.tarvel-runner.json` and the settings file, written in
// a tight loop by a child process that is killed with SIGKILL at a random moment, a thousand
// times each: what is on disk afterwards is always one whole version, owner-only, and the
// temporary files of interrupted writes do not pile up.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <regex>

#include "commands/runner_config.h"
#include "os/support.h"
#include "shell/files.h"
#include "shell/store.h"

using namespace testsupport;
using tarvel::commands::EnrollResult;

namespace {

constexpr int kKills = 1000;

unsigned mode_of(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// Capabilities large enough that a write takes a while, so kills land inside writes too.
shell::Json bulky(int version) {
  shell::Json tools = shell::Json::array();
  for (int i = 0; i < 400; ++i) tools.push_back({{"name", "tool-" + std::to_string(i)}, {"version", version}});
  return {{"tools", tools}};
}

EnrollResult enrollment(int version) {
  EnrollResult r;
  r.server = "https://tarvel.example";
  r.api_key = "key-" + std::to_string(version);
  r.runner_id = "run_1";
  r.name = "laptop";
  r.capabilities = bulky(version);
  return r;
}

// Runs `write(version)` for versions 1, 2, … in a child until it is killed after a random delay
// of up to `max_delay`; returns false when the child ended some other way.
bool kill_while_writing(const std::function<void(int)>& write, std::chrono::microseconds max_delay, std::mt19937& rng) {
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    for (int version = 1;; ++version) write(version);
  }
  std::uniform_int_distribution<long> delay(0, max_delay.count());
  ::usleep(static_cast<useconds_t>(delay(rng)));
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// How long one write takes here, so the kills spread over several writes.
std::chrono::microseconds time_of(const std::function<void(int)>& write) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) write(i);
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start) / 10;
}

size_t entries_in(const fs::path& folder) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// Whether a write was cut off: its temporary file is still there (the next write removes it).
bool cut_mid_write(const fs::path& folder) {
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().find(".tmp-") != std::string::npos) return true;
  }
  return false;
}

}  // namespace

TEST(CrashSafeFiles, TheRunnerConfigurationSurvivesAThousandKillsMidWrite) {
  TempDir home;
  const std::string path = (home / ".tarvel-runner.json").string();
  auto write = [&](int version) { (void)tarvel::commands::write_runner_config(path, enrollment(version)); };
  const auto once = time_of(write);
  ASSERT_TRUE(tarvel::commands::write_runner_config(path, enrollment(0)));  // what was there before
  const std::regex version_of(R"re("apiKey": "key-(\d+)")re");
  std::mt19937 rng(42);
  int mid_write = 0;
  for (int i = 0; i < kKills; ++i) {
    ASSERT_TRUE(kill_while_writing(write, once * 3, rng));
    mid_write += cut_mid_write(home.path());
    const auto text = shell::read_file(path);
    ASSERT_TRUE(text) << "kill " << i << ": " << text.error();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(*text, m, version_of)) << "kill " << i;
    // Byte for byte one of the versions written, never a part of one.
    ASSERT_EQ(*text, tarvel::commands::runner_config_text(enrollment(std::stoi(m[1])))) << "kill " << i;
    ASSERT_EQ(mode_of(path), 0600u) << "kill " << i;
  }
  std::printf("%d of %d kills cut a write short\n", mid_write, kKills);
  EXPECT_GT(mid_write, kKills / 10) << "too few kills landed inside a write to show anything";
  EXPECT_LE(entries_in(home.path()), 2u) << "temporary files of interrupted writes were left behind";
}

TEST(CrashSafeFiles, TheSettingsFileSurvivesAThousandKillsMidSave) {
  TempDir data, timing;
  const std::string path = (data / "tarvel.json").string();
  // A new process each time, as after a crash: the store reads what the last one left. (The
  // timing is taken on another file, so this process never holds the store of this one.)
  auto write_to = [](const std::string& file) {
    return [file](int version) {
      (void)shell::Store::open(file)->update([&](shell::Json& s) {
        s["chatToken"] = "tok-" + std::to_string(version);
        s["jobHistory"] = bulky(version);
      });
    };
  };
  const auto once = time_of(write_to((timing / "tarvel.json").string()));
  const auto write = write_to(path);
  const shell::Json before{{"chatToken", "tok-0"}, {"jobHistory", bulky(0)}};
  ASSERT_TRUE(shell::write_file_atomic(path, before.dump(2), 0600));
  std::mt19937 rng(7);
  int mid_write = 0;
  for (int i = 0; i < kKills; ++i) {
    ASSERT_TRUE(kill_while_writing(write, once * 3, rng));
    mid_write += cut_mid_write(data.path());
    const auto read = shell::read_store_file(path);
    ASSERT_TRUE(read) << "kill " << i << ": " << read.error();
    ASSERT_TRUE(read->contains("chatToken")) << "kill " << i << ": the file was read as empty or kept aside";
    const std::string token = (*read)["chatToken"];
    ASSERT_EQ((*read)["jobHistory"], bulky(std::stoi(token.substr(4)))) << "kill " << i;
    ASSERT_EQ(mode_of(path), 0600u) << "kill " << i;
  }
  std::printf("%d of %d kills cut a save short\n", mid_write, kKills);
  EXPECT_GT(mid_write, kKills / 10) << "too few kills landed inside a save to show anything";
  EXPECT_FALSE(fs::exists(path + ".corrupt"));
  EXPECT_LE(entries_in(data.path()), 2u) << "temporary files of interrupted writes were left behind";
}
