// check_for_updates and install_update as the page calls them, with the runner supervised by a
// real supervisor running a fixture runner.
#include <gtest/gtest.h>

#include <future>

#include "../runner/harness.h"
#include "commands/update_commands.h"
#include "shell/shell.h"
#include "support.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

class UpdateCommands : public RunnerTest {
 protected:
  Signer signer;
  UpdateServer server;
  Installation installation;
  TempDir work;

  shell::update::Settings settings() { return settings_for(server, signer, installation); }

  // The text the page receives from check_for_updates.
  std::string check(const shell::update::Settings& s, std::chrono::milliseconds limit = tarvel::kCheckLimit) {
    const auto result = tarvel::check_for_updates(app, s, limit);
    if (!result) return "error: " + result.error();
    const auto text = shell::json_text_of(*result);
    return text ? *text : "not JSON text: " + result->dump();
  }

  // Runs install_update; the answer, or none when none came within `limit`.
  std::optional<shell::CommandResult> install(const shell::update::Settings& s, std::chrono::milliseconds limit = 20s,
                                              std::chrono::milliseconds check_limit = tarvel::kCheckLimit) {
    auto answer = std::make_shared<std::promise<shell::CommandResult>>();
    auto future = answer->get_future();
    std::thread([this, s, answer, check_limit] {
      tarvel::install_update(
          app, s, [answer](shell::CommandResult r) { answer->set_value(std::move(r)); }, check_limit);
    }).detach();
    if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return future.get();
  }

  // The update commands as the program registers them, over `s`; their calls are the app's to
  // end at quit, as in the program.
  std::shared_ptr<tarvel::UpdateCalls> calls = std::make_shared<tarvel::UpdateCalls>();
  std::vector<shell::Command> commands_over(const shell::update::Settings& s) {
    app.manage(calls);
    return tarvel::update_commands([s] { return s; }, calls);
  }

  void offer_failing_download() {
    server.offer("0.24.0", server.url("/status/500"), signer.sign(installation.executable(), "version:0.24.0"));
  }
};

TEST_F(UpdateCommands, CheckAnswersAvailableVersionAndBodyInThatOrder) {
  use("idle.sh");
  make();
  server.offer("0.24.0", "https://example.invalid/t.tar.gz", "c2ln", "Faster starts.\n\n- \"quoted\"");
  EXPECT_EQ(check(settings()),
            R"({"available":true,"version":"0.24.0","body":"Faster starts.\n\n- \"quoted\"","installable":true})");
  server.offer("0.24.0", "https://example.invalid/t.tar.gz", "c2ln");
  EXPECT_EQ(check(settings()), R"({"available":true,"version":"0.24.0","body":null,"installable":true})");
  server.offer("0.23.0", "https://example.invalid/t.tar.gz", "c2ln", "Old news.");
  EXPECT_EQ(check(settings()), R"({"available":false,"version":null,"body":null,"installable":true})");

  auto s = settings();
  s.endpoints = {server.url("/status/204")};
  EXPECT_EQ(check(s), R"({"available":false,"version":null,"body":null,"installable":true})");
  s.endpoints = {server.url("/status/500")};
  EXPECT_EQ(check(s), "error: check: update endpoint did not respond with a successful status code");
  server.put("latest.json", R"({"version":"0.24.0","platforms":{"darwin-aarch64":{"url":"u","signature":"s"}}})");
  EXPECT_EQ(check(settings()),
            "error: check: none of the platforms `linux-x86_64-tarball`, `linux-x86_64` was found in the response "
            R"(`platforms` object: {"darwin-aarch64":{"signature":"s","url":"u"}})");
  s = settings();
  s.pubkey = "not a key";
  EXPECT_EQ(check(s), "error: updater init: the update-signing key is not a minisign public key");
  EXPECT_TRUE(app.statuses().empty()) << "the check never touches the runner";
}

// Whether the check offers the update as installable is what install_update then finds: an
// installation that cannot update itself is told so by the check, and its install is refused
// before anything is downloaded.
TEST_F(UpdateCommands, TheCheckSaysWhetherThisInstallationCanInstallTheUpdate) {
  use("idle.sh");
  make();
  offer_failing_download();
  // A system package: <prefix>/bin/<program> with its files in <prefix>/lib/<program>/.
  TempDir package;
  write_file(package / "usr/bin" / kProgram, "#!/bin/sh\nexit 0\n");
  fs::permissions(package / "usr/bin" / kProgram, fs::perms::owner_all);
  write_file(package / "usr/lib" / kProgram / "runner/client/cli.js", "// the runner\n");
  // A build tree: the program beside its build files, no `current` link.
  TempDir tree;
  write_file(tree / "build/test" / kProgram, "#!/bin/sh\nexit 0\n");
  write_file(tree / "build/test/CMakeCache.txt", "");
  // An updatable layout whose `current` names a version that is not the running one.
  Installation moved;
  fs::remove(moved.root / "current");
  write_file(moved.root / "0.22.0" / kProgram, "#!/bin/sh\nexit 0\n");
  fs::create_directory_symlink("0.22.0", moved.root / "current");

  struct Case {
    const char* name;
    std::string executable;
    bool installable;
    std::string install_error;  // how install_update then ends
  };
  const Case cases[] = {
      {"an updatable installation", installation.executable(), true, "install: Download request failed with status: 500"},
      {"a system package", (package / "usr/bin" / kProgram).string(), false, "install: this installation cannot update itself"},
      {"a build tree", (tree / "build/test" / kProgram).string(), false, "install: this installation cannot update itself"},
      {"the test program itself", shell::executable_path(), false, "install: this installation cannot update itself"},
      {"a version that `current` does not name", moved.executable(), false, "install: this installation cannot update itself"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = settings();
    s.executable = c.executable;
    EXPECT_EQ(check(s), std::string(R"({"available":true,"version":"0.24.0","body":null,"installable":)") +
                            (c.installable ? "true" : "false") + "}");
    const size_t asked = server.log().size();
    const auto answer = install(s);
    ASSERT_TRUE(answer);
    ASSERT_FALSE(answer->has_value());
    EXPECT_TRUE(answer->error().starts_with(c.install_error)) << answer->error();
    // The manifest, then the archive only where the installation can take it.
    EXPECT_EQ(server.log().size(), asked + (c.installable ? 2 : 1)) << server.log().dump();
  }
  EXPECT_EQ(installation.current(), "0.23.0");
}

TEST_F(UpdateCommands, CheckGivesUpOnASilentServerAfterFifteenSeconds) {
  use("idle.sh");
  make();
  auto s = settings();
  s.endpoints = {server.url("/hang")};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(check(s), std::string("error: ") + tarvel::kCheckTimedOut);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 15s);
  EXPECT_LT(took, 16s);
}

// The program quits while a check waits on a server that never answers: the check is cancelled
// and its thread has ended by the time finish() returns, long before the check's own limit.
TEST_F(UpdateCommands, QuittingCancelsACallInProgressAndWaitsForItsThread) {
  use("idle.sh");
  make();
  auto s = settings();
  s.endpoints = {server.url("/hang")};
  const auto commands = commands_over(s);
  ASSERT_EQ(commands.front().name, "check_for_updates");
  std::promise<shell::CommandResult> answered;
  auto answer = answered.get_future();
  commands.front().run_async(app, Json::object(), [&answered](shell::CommandResult r) { answered.set_value(std::move(r)); });
  ASSERT_TRUE(eventually([&] { return server.log().dump().find("/hang") != std::string::npos; }, 5s));

  const auto began = std::chrono::steady_clock::now();
  calls->finish();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s) << "the check was waited out, not cancelled";
  ASSERT_EQ(answer.wait_for(0s), std::future_status::ready) << "finish() returned before the call's thread ended";
  EXPECT_EQ(answer.get().error(), "check: cancelled");

  // Calls made after that never start.
  bool ran = false;
  commands.front().run_async(app, Json::object(), [&ran](shell::CommandResult) { ran = true; });
  calls->finish();
  EXPECT_FALSE(ran);
}

// Checks against a server that never answers pile up no further than the cap: each holds a
// thread and a connection for up to 15 s.
TEST_F(UpdateCommands, UpdateCallsUnderWayAtOnceAreCapped) {
  use("idle.sh");
  make();
  auto s = settings();
  s.endpoints = {server.url("/hang")};
  const auto commands = commands_over(s);
  const auto& check = commands.front();
  std::vector<std::promise<shell::CommandResult>> answered(tarvel::kMaxUpdateCalls + 1);
  for (auto& a : answered) {
    check.run_async(app, Json::object(), [&a](shell::CommandResult r) { a.set_value(std::move(r)); });
  }
  auto refused = answered.back().get_future();
  ASSERT_EQ(refused.wait_for(2s), std::future_status::ready) << "the call over the cap was not answered at once";
  EXPECT_EQ(refused.get().error(), tarvel::kTooManyUpdateCalls);
  ASSERT_TRUE(eventually([&] {
    const std::string log = server.log().dump();
    size_t n = 0;
    for (size_t at = log.find("/hang"); at != std::string::npos; at = log.find("/hang", at + 1)) ++n;
    return n >= tarvel::kMaxUpdateCalls;
  }, 5s));
  calls->finish();
  for (size_t i = 0; i < tarvel::kMaxUpdateCalls; ++i) {
    auto answer = answered[i].get_future();
    ASSERT_EQ(answer.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(answer.get().error(), "check: cancelled");
  }
}

TEST_F(UpdateCommands, InstallWithoutAnUpdateOrWithAFailedCheck) {
  use("idle.sh");
  make();
  server.offer("0.23.0", "u", "s");
  auto answer = install(settings());
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->error(), tarvel::kNoUpdateAvailable);
  auto s = settings();
  s.endpoints = {server.url("/status/502")};
  answer = install(s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->error(), "check: update endpoint did not respond with a successful status code");
  s.pubkey = "";
  EXPECT_EQ(install(s)->error(), "updater init: the update-signing key is not a minisign public key");
  EXPECT_TRUE(app.statuses().empty());
  EXPECT_FALSE(supervisor->restart_wanted());
}

TEST_F(UpdateCommands, AFailedDownloadStartsAStoppedRunner) {
  use("idle.sh");
  make();
  offer_failing_download();
  const auto answer = install(settings());
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->error(), "install: Download request failed with status: 500");
  ASSERT_TRUE(app.wait_for_status("running", 1, 10s)) << "the runner was started";
  EXPECT_TRUE(supervisor->running());
  EXPECT_TRUE(supervisor->restart_wanted());
}

TEST_F(UpdateCommands, AFailedDownloadLeavesARunningRunnerRunningWithRestartsArmed) {
  use("idle.sh");
  make();
  ASSERT_TRUE(supervisor->start(app));
  ASSERT_TRUE(app.wait_for_event_type("up", 10s));
  const auto pid = supervisor->last_status()->pid;
  offer_failing_download();
  const auto answer = install(settings());
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->error(), "install: Download request failed with status: 500");
  EXPECT_TRUE(supervisor->running());
  EXPECT_TRUE(supervisor->restart_wanted());
  EXPECT_EQ(supervisor->last_status()->pid, pid) << "the runner was not restarted";
  EXPECT_EQ(FakeApp::count_state(app.statuses(), "running"), 1u);

  // Armed again: a crash now is followed by a restart.
  supervisor->kill_process_tree();
  EXPECT_TRUE(app.wait_for_status("running", 2, 10s)) << "no restart after the install failed";
}

TEST_F(UpdateCommands, InstallGivesUpOnASilentUpdateServerAtTheCheckLimit) {
  use("idle.sh");
  make();
  auto s = settings();
  s.endpoints = {server.url("/hang")};
  const auto start = std::chrono::steady_clock::now();
  const auto answer = install(s, 10s, 1s);
  ASSERT_TRUE(answer) << "install_update waited on the manifest";
  EXPECT_EQ(answer->error(), tarvel::kCheckTimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_FALSE(supervisor->restart_wanted());
}

// A download that goes on and on: a second install is refused meanwhile, the runner stays
// supervised (a crash is restarted at once), and cancel_update ends the install.
TEST_F(UpdateCommands, ALongDownloadIsTheOnlyInstallKeepsTheRunnerSupervisedAndCanBeCancelled) {
  use("idle.sh");
  make();
  ASSERT_TRUE(supervisor->start(app));
  ASSERT_TRUE(app.wait_for_event_type("up", 10s));
  server.offer("0.24.0", server.url("/trickle"), signer.sign(installation.executable(), "version:0.24.0"));
  auto s = settings();
  s.stall_bytes = 1;
  const auto commands = commands_over(s);
  ASSERT_EQ(commands.size(), 3u);
  const auto& install = commands[1];
  const auto& cancel = commands[2];
  ASSERT_EQ(install.name, "install_update");
  ASSERT_EQ(cancel.name, "cancel_update");

  std::promise<shell::CommandResult> first_answered;
  auto first = first_answered.get_future();
  install.run_async(app, Json::object(), [&](shell::CommandResult r) { first_answered.set_value(std::move(r)); });
  ASSERT_TRUE(eventually([&] { return server.log().dump().find("/trickle") != std::string::npos; }, 10s));

  std::promise<shell::CommandResult> second_answered;
  auto second = second_answered.get_future();
  install.run_async(app, Json::object(), [&](shell::CommandResult r) { second_answered.set_value(std::move(r)); });
  ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(second.get().error(), tarvel::kInstallInProgress);

  EXPECT_TRUE(supervisor->restart_wanted()) << "restarts were suspended for the whole download";
  supervisor->kill_process_tree();
  EXPECT_TRUE(app.wait_for_status("running", 2, 10s)) << "the runner stayed down during the download";
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);

  const auto cancelled_at = std::chrono::steady_clock::now();
  EXPECT_EQ(cancel.run(app, Json::object()), shell::CommandResult(nullptr));
  ASSERT_EQ(first.wait_for(5s), std::future_status::ready) << "cancel_update did not end the install";
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 2s);
  EXPECT_EQ(first.get().error(), "install: download cancelled");
  EXPECT_TRUE(installation.leftovers().empty()) << "the partial download was removed";
  EXPECT_TRUE(supervisor->running());
  EXPECT_TRUE(supervisor->restart_wanted());
  calls->finish();
}

TEST_F(UpdateCommands, ASuccessfulInstallStopsTheRunnerAndHandsOverWithoutAnswering) {
  use("idle.sh");
  make();
  ASSERT_TRUE(supervisor->start(app));
  ASSERT_TRUE(app.wait_for_event_type("up", 10s));
  const auto archive = make_archive(work.path(), "0.24.0");
  server.put_file(archive);
  server.offer("0.24.0", server.file_url(archive.filename().string()), signer.sign(archive, "version:0.24.0"));

  StderrCapture log;
  const auto answer = install(settings(), 5s);
  EXPECT_FALSE(answer) << "install_update answered: " << (answer->has_value() ? "null" : answer->error());
  EXPECT_EQ(app.relaunched(), (installation.root / "current" / kProgram).string());
  EXPECT_EQ(installation.current(), "0.24.0");
  EXPECT_FALSE(supervisor->running());
  EXPECT_FALSE(supervisor->restart_wanted());
  EXPECT_TRUE(app.wait_for_status("exited", 1, 10s));
  EXPECT_EQ(FakeApp::count_state(app.statuses(), "running"), 1u) << "the runner was not restarted";
  EXPECT_TRUE(log.contains("INFO  tarvel_desktop_lib::commands] update: stopping the runner before handing off to the installer"))
      << log.text();
}

}  // namespace
