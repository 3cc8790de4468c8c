// The supervisor against real runner processes: what reaches the page, the statuses it reports,
// how the runner is started and how it is restarted.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <thread>

#include "harness.h"

using namespace testsupport;
using namespace std::chrono_literals;
using tarvel::RunnerStatus;

namespace {

// A start that launches a runner reports "running" with a pid; a start that finds one already up
// reports it without. Only the first kind stands for a new process.
bool running_with_pid(const Json& s) { return s.value("state", "") == "running" && s.contains("pid"); }

// The size of the result is therefore the number of runners launched, however many callers asked
// for one.
std::vector<Json> with_pid(const std::vector<Json>& statuses) {
  std::vector<Json> out;
  for (const auto& s : statuses) {
    if (running_with_pid(s)) out.push_back(s);
  }
  return out;
}

// The status states in order, with their fields, compactly: "running(pid)", "exited(0,msg)".
std::vector<std::string> shape(const std::vector<Json>& statuses) {
  // For example, state "exited" with code 3 and message "m" gives "exited(3,m)", and with no
  // fields just "exited". The pid's value is left out because it differs from run to run.
  std::vector<std::string> out;
  for (const auto& s : statuses) {
    std::string item = s.value("state", "?");
    std::vector<std::string> fields;
    if (s.contains("pid")) fields.push_back("pid");
    if (s.contains("code")) fields.push_back(std::to_string(s["code"].get<int>()));
    if (s.contains("message")) fields.push_back(s["message"].get<std::string>());
    if (!fields.empty()) {
      item += "(";
      for (size_t i = 0; i < fields.size(); ++i) item += (i ? "," : "") + fields[i];
      item += ")";
    }
    out.push_back(item);
  }
  return out;
}

using Shape = std::vector<std::string>;
const std::string kExitedRestarting = std::string("exited(") + tarvel::kRestartingMessage + ")";

// Must match what shape() builds: code first, then the message, with a comma and no space between
// them.
std::string exited_code_restarting(int code) {
  return "exited(" + std::to_string(code) + "," + tarvel::kRestartingMessage + ")";
}

// The runner's recorded environment (env -0 output).
std::map<std::string, std::string> recorded_env(const fs::path& file) {
  std::map<std::string, std::string> env;
  const std::string text = read_file(file);
  size_t start = 0;
  // Entries are split at the zero byte, not at line ends, so a value may hold newlines. A last
  // entry without its zero byte is still kept; the break is then needed, because adding 1 to npos
  // wraps to 0 and the loop would begin again.
  while (start < text.size()) {
    const size_t end = text.find('\0', start);
    const std::string entry = text.substr(start, end - start);
    // Split at the first "=", so "A=b=c" gives A the value "b=c".
    const size_t eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return env;
}

// This process's children: one per runner started and not yet waited for (its keeper).
size_t child_processes() {
  // Only direct children count: the runner below a keeper has the keeper as its parent and adds
  // nothing.
  size_t n = 0;
  for (const auto& p : tarvel::os::process_table()) n += p.ppid == ::getpid();
  return n;
}

// The supervisor's threads whose names start with `name` (runner-stdout, runner-stderr,
// runner-watcher) alive now, each as it was seen.
std::vector<Seen> supervisor_threads(const std::string& name = "runner-") {
  std::vector<Seen> out;
  // Linux lists each thread of the process as a folder here, with its name in `comm`. The kernel
  // keeps 15 characters of a name, and "runner-watcher" has 14, so it can be matched whole.
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    if (!read_file(task.path() / "comm").starts_with(name)) continue;
    // A thread may end between the listing and this look; it is then left out.
    if (auto seen = see(static_cast<pid_t>(std::stoi(task.path().filename().string())))) out.push_back(*seen);
  }
  return out;
}

// Every one of these threads has ended, and with it everything it was going to do.
bool ended(const std::vector<Seen>& threads) {
  // An empty list also counts as ended, so callers first make sure that they caught the threads
  // they mean to wait for.
  return std::none_of(threads.begin(), threads.end(), [](const Seen& t) { return present(t); });
}

}  // namespace

// This fixture takes the short name `Supervisor` at global scope, so the class under test has to
// be written `tarvel::Supervisor` throughout the file.
class Supervisor : public RunnerTest {};

TEST_F(Supervisor, StdoutLinesBecomeEventsAndTheRestIsLogged) {
  use("lines.sh");
  make();
  // The capture has to be in place before the start, or the runner's first lines could be logged
  // before anyone is listening.
  StderrCapture log;
  ASSERT_TRUE(supervisor->start(app));
  // Standard output is read in order, so once "last" is here every earlier event is too. Standard
  // error has a reader of its own, which is why the log lines below are waited for separately.
  ASSERT_TRUE(app.wait_for_event_type("last", 10s));
  // Any valid JSON value on a line becomes an event, not just objects: the number 42 and the
  // string "text" pass as well. The line ending in CR LF arrives with no trace of the CR.
  const std::vector<Json> expected = {
      Json{{"type", "job:claim"}, {"jobId", "j1"}},
      Json(42),
      Json{{"type", "after-bad"}, {"n", 1}},
      Json{{"type", "crlf"}, {"n", 2}},
      Json("text"),
      Json{{"type", "last"}, {"text", "é ✓"}},
  };
  EXPECT_EQ(app.runner_events(), expected);
  // `\\xff` in these literals is a backslash followed by "xff": the log shows a bad byte in
  // escaped form, so the log itself stays readable text.
  const char* logged[] = {
      "DEBUG tarvel_desktop_lib::sidecar] runner non-json stdout: plain words here\n",
      "DEBUG tarvel_desktop_lib::sidecar] runner stdout line is not valid UTF-8, skipped: \\xff\\xfe not utf-8\n",
      "WARN  tarvel_desktop_lib::sidecar] [runner stderr] a warning from the runner\n",
      "DEBUG tarvel_desktop_lib::sidecar] runner stderr line is not valid UTF-8, skipped: \\xff bad stderr\n",
      "WARN  tarvel_desktop_lib::sidecar] [runner stderr] after the bad stderr line\n",
  };
  for (const char* line : logged) EXPECT_TRUE(log.eventually_contains(line)) << line << log.text();
  // These two look once without waiting, so they belong after the loop that has waited for the
  // expected lines.
  EXPECT_FALSE(log.contains("[runner stderr]    ")) << "a blank standard-error line was logged";
  EXPECT_FALSE(log.contains("non-json stdout: \n")) << "a blank line was taken for output";
}

TEST_F(Supervisor, VeryLongAndVeryDeepLines) {
  use("big_line.js");
  make();
  StderrCapture log;
  ASSERT_TRUE(supervisor->start(app));
  ASSERT_TRUE(app.wait_for_event_type("after-big", 20s));
  const auto events = app.runner_events();
  // The runner's over-deep line may cost only itself: the events on either side of it still
  // arrive, and the log check below shows where it went.
  ASSERT_EQ(events.size(), 2u) << "the line nested 100,000 deep must not be handed on";
  EXPECT_EQ(events[0]["type"], "big");
  // 4u << 20 is 4,194,304 bytes, so the string arrived uncut. get_ref looks at it in place instead
  // of copying it.
  EXPECT_EQ(events[0]["data"].get_ref<const std::string&>().size(), 4u << 20);
  EXPECT_EQ(events[1]["type"], "after-big");
  EXPECT_TRUE(log.eventually_contains("runner stdout line nests deeper than 512 levels, skipped: [[[[")) << log.text();
}

TEST_F(Supervisor, ARunnerDyingMidLineLeavesTheWholeLinesAndARestart) {
  use("half_line.sh");
  make();
  StderrCapture log;
  ASSERT_TRUE(supervisor->start(app));
  ASSERT_TRUE(app.wait_for_status("exited", 1, 5s));
  EXPECT_EQ(app.runner_events(), (std::vector<Json>{Json{{"type", "whole"}}}));
  // The last piece has no line end, yet it is handled as a line once the pipe closes. Cut off in
  // the middle it is not valid JSON, so it goes to the log and not to the page.
  EXPECT_TRUE(log.eventually_contains("runner non-json stdout: {\"type\":\"ha\n")) << log.text();
  supervisor->stop();
}

TEST_F(Supervisor, SecondStartReportsRunningWithoutAPid) {
  use("record.sh");
  make();
  ASSERT_TRUE(supervisor->start(app));
  ASSERT_TRUE(app.wait_for_event_type("ready", 10s));
  // Starting while a runner is up is a success, not an error; it only reports "running" again.
  ASSERT_TRUE(supervisor->start(app));
  EXPECT_EQ(shape(app.statuses()), (Shape{"starting", "running(pid)", "running"}));
  // The later status replaces the earlier one, so after a second start last_status() no longer
  // carries the pid.
  EXPECT_EQ(supervisor->last_status(), RunnerStatus{"running"});
  EXPECT_TRUE(supervisor->running());
  // A runner is a child of this process before start() returns.
  EXPECT_EQ(child_processes(), 1u) << "a second runner was started";
  // Entry 1 is the "running" that follows "starting". The fixture wrote down its own pid, so the
  // reported one is the runner's and not that of the keeper, which is this process's direct child.
  EXPECT_EQ(read_file(setup->out / "pid"), std::to_string(app.statuses()[1]["pid"].get<int>()) + "\n");
  // Once the supervisor's threads have ended, every runner's output has been read to its end.
  supervisor->stop();
  ASSERT_TRUE(supervisor->wait_for_threads(5s));
  EXPECT_EQ(app.runner_events().size(), 1u) << "a second runner was started";
}

// Each value is handed to the fixture through FIXTURE_EXIT_CODE and has to come back as the code
// in the "exited" status.
class ExitCode : public RunnerTest, public ::testing::WithParamInterface<int> {};

TEST_P(ExitCode, AnExitNobodyAskedForIsReportedThenRestartedOnceAfterTheDelay) {
  auto& s = use("exit_once.sh");
  s.env["FIXTURE_EXIT_CODE"] = std::to_string(GetParam());
  make();
  ASSERT_TRUE(supervisor->start(app));
  // "again" comes from the second run. The second "running" status is waited for as well, so that
  // the list is complete before it is compared.
  ASSERT_TRUE(app.wait_for_event_type("again", 10s));
  ASSERT_TRUE(app.wait_for_status("running", 2, 5s));
  EXPECT_EQ(shape(app.statuses()),
            (Shape{"starting", "running(pid)", exited_code_restarting(GetParam()), "starting", "running(pid)"}));
  const auto pids = with_pid(app.statuses());
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_NE(pids[0]["pid"], pids[1]["pid"]);
  EXPECT_TRUE(supervisor->running());
  // An exit nobody asked for leaves the wish for a runner standing; a stop clears it.
  EXPECT_TRUE(supervisor->restart_wanted());
}

// 0 shows that even an exit reporting success is restarted when nobody asked for it; 255 is the
// highest code a process can exit with.
INSTANTIATE_TEST_SUITE_P(Codes, ExitCode, ::testing::Values(0, 7, 255));

TEST_F(Supervisor, TheRestartWaitsTheDelay) {
  use("crash.sh");
  make();
  ASSERT_TRUE(supervisor->start(app));
  ASSERT_TRUE(app.wait_for_status("exited", 1, 5s));
  const auto exited = std::chrono::steady_clock::now();
  ASSERT_TRUE(app.wait_for_status("starting", 2, 5s));
  const auto restarted = std::chrono::steady_clock::now();
  supervisor->stop();
  // The exit was seen at most a moment before this test saw it; the restart at least 1.2 s later.
  EXPECT_GE(restarted - exited, 1100ms);
  EXPECT_LT(restarted - exited, 4s);
  EXPECT_EQ(app.statuses()[2], (Json{{"state", "exited"}, {"code", 3}, {"message", tarvel::kRestartingMessage}}));
}

TEST_F(Supervisor, ARunnerThatKeepsDyingAtOnceIsRestartedLessAndLessOften) {
  use("crash.sh");
  // With these values the first two quick exits keep the usual 100 ms. The third doubles it to 200
  // ms and the fourth to 400 ms; the fifth would reach 800 ms but is held at the 400 ms limit.
  make([](tarvel::Supervisor::Options& o) {
    o.poll = 20ms;
    o.restart_delay = 100ms;
    o.quick_exits = 2;
    o.max_restart_delay = 400ms;
  });
  const auto exit_messages = [&] {
    std::vector<std::string> out;
    for (const auto& s : app.statuses()) {
      if (s.value("state", "") == "exited") out.push_back(s.value("message", ""));
    }
    return out;
  };
  ASSERT_TRUE(supervisor->start(app));
  // The delay after each exit: the time from that exit's status to the next start.
  std::vector<std::chrono::steady_clock::duration> delays;
  // The first start is "starting" number 1, so exit n is followed by start n + 1.
  for (size_t n = 1; n <= 5; ++n) {
    ASSERT_TRUE(app.wait_for_status("exited", n, 10s));
    const auto exited = std::chrono::steady_clock::now();
    ASSERT_TRUE(app.wait_for_status("starting", n + 1, 10s));
    delays.push_back(std::chrono::steady_clock::now() - exited);
  }
  supervisor->stop();
  EXPECT_EQ(exit_messages(), (std::vector<std::string>{tarvel::kRestartingMessage, tarvel::kRestartingMessage,
                                                        tarvel::backoff_message(3, 200ms), tarvel::backoff_message(4, 400ms),
                                                        tarvel::backoff_message(5, 400ms)}));
  // The delay is written in seconds with its fraction: 2400 ms reads "2.4 s".
  EXPECT_EQ(tarvel::backoff_message(4, 2400ms),
            "runner exited unexpectedly 4 times in a row right after starting; restarting in 2.4 s");
  // Index 2 is the third exit, the first one with a longer delay. The bounds are 10 ms under the
  // set delays because the test sees an exit slightly after the supervisor does, which shortens
  // the measured time.
  EXPECT_GE(delays[2], 190ms);
  EXPECT_GE(delays[3], 390ms);
  EXPECT_GE(delays[4], 390ms);

  // Stopping puts the count back: the next exit is restarted after the usual delay.
  const size_t seen = app.statuses().size();
  // Looks only at statuses added since the stop, and passes over exits without a message, because
  // a stopped runner's exit is reported that way and may still turn up late.
  const auto crash_after_restart = [seen](const FakeApp& a) -> std::optional<std::string> {
    const auto statuses = a.statuses();
    for (size_t i = seen; i < statuses.size(); ++i) {
      if (statuses[i].value("state", "") == "exited" && statuses[i].contains("message")) return statuses[i]["message"];
    }
    return std::nullopt;
  };
  ASSERT_TRUE(supervisor->start(app));
  ASSERT_TRUE(app.wait_for([&](const FakeApp& a) { return crash_after_restart(a).has_value(); }, 10s));
  supervisor->stop();
  // Had the count survived the stop, this would be a backoff message with a higher number.
  EXPECT_EQ(crash_after_restart(app), tarvel::kRestartingMessage);
}

TEST_F(Supervisor, StopReportsOneExitWithoutMessageAndNoRestart) {
  use("record.sh");
  make();
  ASSERT_TRUE(supervisor->start(app));
  ASSERT_TRUE(app.wait_for_event_type("ready", 10s));
  // Taken while the runner is alive, so that present() can later tell whether this very process is
  // still there.
  const auto runner = see(app.statuses()[1]["pid"].get<pid_t>());
  ASSERT_TRUE(runner);
  supervisor->stop();
  // stop() waits for the process to end but not for the report: the "exited" status comes from the
  // watcher afterwards, so it needs a wait of its own below.
  EXPECT_FALSE(present(*runner)) << "stop returned before the runner ended";
  EXPECT_FALSE(supervisor->running());
  EXPECT_FALSE(supervisor->restart_wanted());
  ASSERT_TRUE(app.wait_for_status("exited", 1, 2s)) << "the watcher reports the exit on its next poll";
  // A restart comes from a thread of the supervisor; once they have all ended, none can come.
  ASSERT_TRUE(supervisor->wait_for_threads(5s)) << "the runner was restarted";
  const auto statuses = app.statuses();
  EXPECT_EQ(shape(statuses), (Shape{"starting", "running(pid)", "exited"}));
  EXPECT_EQ(supervisor->last_status(), RunnerStatus{"exited"});
}

// Under the keeper, which holds the runner's tree, the exit watcher has nothing to look at until
// the runner ends: it sleeps, however short its poll, and its end still shows at once, long
// before the next poll would have come.
TEST_F(Supervisor, TheWatcherSleepsUntilTheRunnerEnds) {
  use("idle.sh");
  // With 20 s between polls, an exit reported within the 1 s allowed below cannot have been found
  // by polling.
  make([](tarvel::Supervisor::Options& o) { o.poll = 20s; });
  ASSERT_TRUE(supervisor->start(app));
  ASSERT_TRUE(app.wait_for_event_type("up", 10s));
  const auto before = wakeups_of("runner-watcher");
  ASSERT_TRUE(before);
  std::this_thread::sleep_for(1s);
  // One wakeup is let through; a watcher polling at a short interval would gather many in this
  // second.
  EXPECT_LE(*wakeups_of("runner-watcher") - *before, 1u) << "the watcher woke with the runner still running";

  const auto pid = app.statuses()[1]["pid"].get<pid_t>();
  const auto killed = std::chrono::steady_clock::now();
  // The signal goes to the runner's own pid, not to the keeper, which has to notice the end and
  // pass it on.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(app.wait_for_status("exited", 1, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 1s) << "the exit was seen late";
  EXPECT_EQ(app.statuses()[2], (Json{{"state", "exited"}, {"message", tarvel::kRestartingMessage}}))
      << "the keeper ends as the runner did, by a signal: no exit code";
  supervisor->stop();
}

TEST_F(Supervisor, StopDuringTheRestartDelayPreventsTheRestart) {
  use("crash.sh");
  make();
  ASSERT_TRUE(supervisor->start(app));
  ASSERT_TRUE(app.wait_for_status("exited", 1, 5s));
  // The default delay is 1.2 s, so this stop falls between the exit and the restart, when there is
  // no process to end and only the pending restart to call off.
  supervisor->stop();
  // A restart comes from a thread of the supervisor; once they have all ended, none can come.
  ASSERT_TRUE(supervisor->wait_for_threads(5s)) << "the runner was restarted";
  // The exit keeps its restarting message because it was sent before the stop; what matters is
  // that no second "starting" follows.
  EXPECT_EQ(shape(app.statuses()), (Shape{"starting", "running(pid)", exited_code_restarting(3)}));
  EXPECT_FALSE(supervisor->running());
}

TEST_F(Supervisor, RestartGivesANewRunnerAndTheOldWatcherStaysQuiet) {
  use("record.sh");
  make();
  ASSERT_TRUE(supervisor->start(app));
  ASSERT_TRUE(app.wait_for_event_type("ready", 10s));
  // A thread takes its name once it runs.
  ASSERT_TRUE(eventually([] { return !supervisor_threads("runner-watcher").empty(); }, 5s));
  const auto first_runners = supervisor_threads();  // the old watcher, and what is left of its readers
  supervisor->stop();
  // Started straight after the stop, so the old watcher may still have an exit to report when the
  // new runner is already up.
  ASSERT_TRUE(supervisor->start(app));
  ASSERT_TRUE(app.wait_for([](const FakeApp& a) { return a.runner_events().size() == 2; }, 10s));
  // Whatever the old watcher does when it wakes up, it has done once it has ended.
  ASSERT_TRUE(eventually([&] { return ended(first_runners); }, 5s)) << "the old watcher is still running";
  // There is no "exited" between the two starts: a late report from the old watcher would tell the
  // page that the runner is gone while the new one is running.
  EXPECT_EQ(shape(app.statuses()), (Shape{"starting", "running(pid)", "starting", "running(pid)"}));
  EXPECT_TRUE(supervisor->running());
  const auto pids = with_pid(app.statuses());
  EXPECT_NE(pids[0]["pid"], pids[1]["pid"]);
  // The old watcher must not have overwritten the last status either, so the pid kept there is the
  // new runner's.
  EXPECT_EQ(supervisor->last_status()->pid, pids[1]["pid"].get<uint32_t>());
  // The new runner's standard input is the one written to.
  ASSERT_TRUE(supervisor->write_control("to the new one\n"));
  // The whole file is compared, so the line must arrive once and with nothing around it.
  EXPECT_TRUE(eventually([&] { return read_file(setup->out / "stdin") == "to the new one\n"; }, 5s));
}

TEST_F(Supervisor, ConcurrentStartsStartOneRunner) {
  use("record.sh");
  make();
  std::vector<std::thread> callers;
  // All eight calls must succeed, whichever of them does the launching.
  for (int i = 0; i < 8; ++i) callers.emplace_back([&] { EXPECT_TRUE(supervisor->start(app)); });
  for (auto& t : callers) t.join();
  ASSERT_TRUE(app.wait_for_event_type("ready", 10s));
  EXPECT_EQ(with_pid(app.statuses()).size(), 1u);
  // One caller launched the runner and reported its pid; the other seven found it running and
  // reported "running" without one, which makes eight.
  EXPECT_EQ(FakeApp::count_state(app.statuses(), "running"), 8u);
  // A runner is a child of this process before start() returns.
  EXPECT_EQ(child_processes(), 1u);
  // Once the supervisor's threads have ended, every runner's output has been read to its end.
  supervisor->stop();
  ASSERT_TRUE(supervisor->wait_for_threads(5s));
  EXPECT_EQ(app.runner_events().size(), 1u);
}

TEST_F(Supervisor, AStartDuringTheRestartDelayIsTheOnlyRestart) {
  auto& s = use("exit_once.sh");
  s.env["FIXTURE_EXIT_CODE"] = "1";
  make();
  ASSERT_TRUE(supervisor->start(app));
  ASSERT_TRUE(app.wait_for_status("exited", 1, 5s));
  // Taken before the second start, so the new runner's threads are not in the list.
  const auto first_runner = supervisor_threads();  // the watcher waiting out the delay, among them
  ASSERT_FALSE(first_runner.empty());
  ASSERT_TRUE(supervisor->start(app));  // the page asks before the watcher's delay is over
  ASSERT_TRUE(app.wait_for_event_type("again", 10s));
  // Whatever the old watcher does once its delay is over, it has done once it has ended.
  ASSERT_TRUE(eventually([&] { return ended(first_runner); }, 5s)) << "the old watcher is still running";
  // If the old watcher started a runner too, the list would be longer, even if it only found one
  // already up and reported "running" again.
  EXPECT_EQ(shape(app.statuses()), (Shape{"starting", "running(pid)", exited_code_restarting(1), "starting", "running(pid)"}));
  EXPECT_EQ(app.runner_events().size(), 2u);  // "first", then one "again"
}

TEST_F(Supervisor, EnvironmentArgumentsAndWorkingFolder) {
  auto& s = use("record.sh");
  s.env["FROM_THE_PROGRAM"] = "kept";
  // The blanks around the folder are there to show that it is not trimmed; `theme` is a setting
  // with no matching variable checked below.
  s.settings = {{"workDir", "  /work folder  "}, {"keepWorkDir", true}, {"theme", "dark"}};
  make();
  ASSERT_TRUE(supervisor->start(app));
  ASSERT_TRUE(app.wait_for_event_type("ready", 10s));
  // The script is passed by its path in the application folder, not by the fixture path behind the
  // link, followed by the one argument "start".
  EXPECT_EQ(read_file(s.out / "args"), (s.app / "runner/client/cli.js").string() + "\nstart\n");
  // The runner starts in HOME even with a work folder set; that folder reaches it only through the
  // environment.
  EXPECT_EQ(read_file(s.out / "cwd"), s.home.string() + "\n");
  auto env = recorded_env(s.out / "env");
  EXPECT_EQ(env["TARVEL_JSON_EVENTS"], "1");
  EXPECT_EQ(env["TARVEL_WORK_DIR"], "  /work folder  ") << "passed as stored, blanks and all";
  EXPECT_EQ(env["TARVEL_KEEP_WORKDIR"], "1");
  EXPECT_EQ(env["FROM_THE_PROGRAM"], "kept");
  // PATH is not handed on as it stands: the runner gets what child_path() makes of the program's
  // environment.
  EXPECT_EQ(env["PATH"], tarvel::git::child_path(s.env));
  // No bundled git is laid out in this test, so neither of its variables may appear.
  EXPECT_FALSE(env.contains("GIT_EXEC_PATH"));
  EXPECT_FALSE(env.contains("GIT_TEMPLATE_DIR"));
}

TEST_F(Supervisor, SettingsThatSetNothing) {
  auto& s = use("record.sh");
  make();
  // A work folder counts only when it is a string with more than blanks in it, and keepWorkDir
  // only when it is the boolean true: the text "true" and the number 1 do not switch it on.
  struct Case {
    const char* what;
    Json settings;
  } cases[] = {
      {"a work folder of blanks", {{"workDir", " \t "}, {"keepWorkDir", false}}},
      {"keepWorkDir as text", {{"keepWorkDir", "true"}}},
      {"keepWorkDir as a number", {{"keepWorkDir", 1}}},
      {"workDir not a string", {{"workDir", 5}}},
      {"an empty work folder", {{"workDir", ""}}},
      {"no settings file", Json::object()},
  };
  size_t started = 0;
  for (const auto& c : cases) {
    // The options read `settings` through a callback, so the one supervisor picks up each case's
    // value at its next start.
    s.settings = c.settings;
    ASSERT_TRUE(supervisor->start(app));
    ++started;
    // Events add up over the cases, so the third case waits for three. Without the wait, the env
    // file could still be the previous run's.
    ASSERT_TRUE(app.wait_for([&](const FakeApp& a) { return a.runner_events().size() == started; }, 10s)) << c.what;
    auto env = recorded_env(s.out / "env");
    EXPECT_FALSE(env.contains("TARVEL_WORK_DIR")) << c.what;
    EXPECT_FALSE(env.contains("TARVEL_KEEP_WORKDIR")) << c.what;
    EXPECT_EQ(env["TARVEL_JSON_EVENTS"], "1");
    supervisor->stop();
  }
}

TEST_F(Supervisor, WorkingFolderWithoutHome) {
  auto& s = use("record.sh");
  const fs::path profile = s.root / "profile";
  fs::create_directories(profile);
  make();
  // The order of choice is HOME, then USERPROFILE, then the folder this process runs in. HOME is
  // erased in both cases, and the second erases USERPROFILE as well.
  struct Case {
    bool user_profile;
    std::string folder;
  } cases[] = {{true, profile.string()}, {false, tarvel::os::current_folder()}};
  size_t started = 0;
  for (const auto& c : cases) {
    s.env.erase("HOME");
    if (c.user_profile) s.env["USERPROFILE"] = profile.string();
    else s.env.erase("USERPROFILE");
    ASSERT_TRUE(supervisor->start(app));
    ++started;
    ASSERT_TRUE(app.wait_for([&](const FakeApp& a) { return a.runner_events().size() == started; }, 10s));
    EXPECT_EQ(read_file(s.out / "cwd"), c.folder + "\n");
    supervisor->stop();
  }
}

TEST_F(Supervisor, TheBundledGitGoesIntoTheRunnersEnvironment) {
  auto& s = use("record.sh");
  // A git laid out as the program bundles it: the executable, the helper folder and the templates
  // folder, each of which shows up in one of the variables checked at the end.
  const fs::path git_root = s.root / "src/resources-git";
  fs::create_directories(git_root / "bin");
  fs::copy_file(fixture("git/git-ok.sh"), git_root / "bin/git");
  write_file(git_root / "libexec/git-core/git-remote-https", "");
  write_file(git_root / "share/git-core/templates/description", "");
  make([&](tarvel::Supervisor::Options& o) {
    // The lambda is called after this statement is over. `s` refers to the set-up held by the
    // fixture, which outlives the supervisor, so the reference stays good.
    o.places = [&s](const shell::App&) {
      auto p = s.places();
      p.build_source_dir = (s.root / "src").string();
      return p;
    };
  });
  ASSERT_TRUE(supervisor->start(app));
  ASSERT_TRUE(app.wait_for_event_type("ready", 10s));
  auto env = recorded_env(s.out / "env");
  // The bundled folder comes before the usual path, so its git is found ahead of any other.
  EXPECT_EQ(env["PATH"], (git_root / "bin").string() + ":" + tarvel::git::child_path(s.env));
  EXPECT_EQ(env["GIT_EXEC_PATH"], (git_root / "libexec/git-core").string());
  EXPECT_EQ(env["GIT_TEMPLATE_DIR"], (git_root / "share/git-core/templates").string());
}

TEST_F(Supervisor, TheRunnerGetsNoStrayDescriptors) {
  use("record.sh");
  make();
  // F_DUPFD gives the lowest free number from 47 up and leaves close-on-exec off, so a plain fork
  // and exec would pass this descriptor on. Keeping it out takes deliberate work by the launcher,
  // which is what is tested.
  const int stray = ::fcntl(::open("/dev/null", O_RDONLY), F_DUPFD, 47);
  ASSERT_GE(stray, 47);
  ASSERT_TRUE(supervisor->start(app));
  ASSERT_TRUE(app.wait_for_event_type("ready", 10s));
  ::close(stray);
  // "N -> target" for each descriptor the runner (a shell) held while it wrote the list: the three
  // pipes, the shell's script, the list itself, and the shell's saved copies of those.
  const std::string fds = read_file(setup->out / "fds");
  std::stringstream in(fds);
  std::set<std::string> numbers;
  size_t pipes = 0;
  for (std::string line; std::getline(in, line);) {
    const auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    const std::string target = line.substr(arrow + 4);
    const std::string before = line.substr(0, arrow);
    // The number is the last word before the arrow: "... 0 -> pipe:[81]" gives "0". Without a
    // space rfind returns npos, and adding 1 makes that 0, so the whole text is taken.
    numbers.insert(before.substr(before.rfind(' ') + 1));
    if (target.starts_with("pipe:")) {
      ++pipes;
      continue;
    }
    // The script was started through a link, but an open descriptor shows the file behind it,
    // hence the canonical path.
    EXPECT_TRUE(target == fs::canonical(fixture("runner/record.sh")).string() || target == (setup->out / "fds").string())
        << "the runner holds something it was not given: " << line;
  }
  EXPECT_TRUE(numbers.contains("0") && numbers.contains("1") && numbers.contains("2")) << fds;
  EXPECT_FALSE(numbers.contains(std::to_string(stray))) << fds;
  // Two and not three, because one of the standard streams may point at the list file while the
  // list is being written.
  EXPECT_GE(pipes, 2u) << fds;
}

TEST_F(Supervisor, StartFailuresAreReportedAndReturned) {
  struct Case {
    const char* what;
    // Runs after use() has built a working set-up and before make(), so each case breaks exactly
    // one thing.
    std::function<void(RunnerSetup&)> spoil;
    std::string error;
  } cases[] = {
      {"no runner script", [](RunnerSetup& s) { fs::remove(s.app / "runner/client/cli.js"); },
       tarvel::kRunnerScriptMissing},
      {"no runtime",
       [](RunnerSetup& s) {
         fs::remove(s.exe / "bun");
         // Removing the bundled runtime is not enough, since one might be found on PATH; this
         // points PATH at a folder the test never creates.
         s.env["PATH"] = (s.root / "empty").string();
       },
       tarvel::kNoJsRuntime},
      {"a runtime that cannot be run",
       [](RunnerSetup& s) {
         fs::remove(s.exe / "bun");
         // The file is there but not executable, so the failure comes from running it and not from
         // looking for it.
         write_file(s.exe / "bun", "not a program");
       },
       "Couldn't start the runner: Permission denied"},
  };
  for (const auto& c : cases) {
    auto& s = use("record.sh");
    c.spoil(s);
    make();
    // `app` is shared by all the cases and keeps their statuses, so a new one is recognised by the
    // count going up.
    const size_t before = app.statuses().size();
    auto started = supervisor->start(app);
    ASSERT_FALSE(started) << c.what;
    EXPECT_EQ(started.error(), c.error) << c.what;
    const auto statuses = app.statuses();
    ASSERT_GT(statuses.size(), before);
    EXPECT_EQ(statuses.back(), (Json{{"state", "error"}, {"message", c.error}})) << c.what;
    EXPECT_EQ(supervisor->last_status(), (RunnerStatus{"error", {}, {}, c.error}));
    EXPECT_FALSE(supervisor->running()) << c.what;
    // A failed start also drops the wish for a runner, unlike a failed restart, which keeps it.
    EXPECT_FALSE(supervisor->restart_wanted()) << c.what;
    supervisor->stop();
    // The supervisor goes before the next use() replaces the set-up, because its options hold
    // callbacks and a probe pointer into the old one.
    supervisor.reset();
  }
}

TEST_F(Supervisor, AFailedRestartIsReportedAndNotRetried) {
  auto& s = use("exit_once.sh");
  make();
  ASSERT_TRUE(supervisor->start(app));
  ASSERT_TRUE(app.wait_for_status("exited", 1, 5s));
  // Has to happen within the 1.2 s restart delay; the exit just waited for has opened that window.
  fs::remove(s.app / "runner/client/cli.js");  // gone before the restart
  // One failed restart gives two errors: the start reports its own, then the same text follows
  // with "restart failed: " in front.
  ASSERT_TRUE(app.wait_for_status("error", 2, 5s));
  // A retry would come from a thread of the supervisor; once they have all ended, none can come.
  ASSERT_TRUE(supervisor->wait_for_threads(5s)) << "the restart is being retried";
  EXPECT_EQ(shape(app.statuses()),
            (Shape{"starting", "running(pid)", exited_code_restarting(0), std::string("error(") + tarvel::kRunnerScriptMissing + ")",
                   std::string("error(restart failed: ") + tarvel::kRunnerScriptMissing + ")"}));
  EXPECT_FALSE(supervisor->running());
  EXPECT_TRUE(supervisor->restart_wanted()) << "still wanted: a command may start it";
}

TEST_F(Supervisor, SuspendAndResumeRestarts) {
  use("idle.sh");
  make();
  ASSERT_TRUE(supervisor->start(app));
  // Suspending leaves the runner alone and only withdraws the wish to have it restarted.
  supervisor->suspend_restart();
  EXPECT_TRUE(supervisor->running());
  EXPECT_FALSE(supervisor->restart_wanted());
  // With the runner still up, resuming only brings the wish back: no status is sent and no second
  // runner launched, as the list below confirms.
  supervisor->resume_restart(app);
  EXPECT_TRUE(supervisor->restart_wanted());
  supervisor->suspend_restart();
  // Exit noticed while not wanted: "exited" without the restart message, and no restart.
  supervisor->kill_process_tree();
  ASSERT_TRUE(app.wait_for_status("exited", 1, 2s));
  // A restart comes from a thread of the supervisor; once they have all ended, none can come.
  ASSERT_TRUE(supervisor->wait_for_threads(5s)) << "the runner was restarted";
  EXPECT_EQ(shape(app.statuses()), (Shape{"starting", "running(pid)", "exited"}));
  EXPECT_FALSE(supervisor->running());
  supervisor->resume_restart(app);  // not running: started
  EXPECT_TRUE(supervisor->running());
  EXPECT_EQ(with_pid(app.statuses()).size(), 2u);
}

TEST(RunnerStatusJson, KeysInOrderAndAbsentFieldsLeftOut) {
  // The fields are state, pid, code and message, in that order. Code 0 must still be written,
  // since zero is not the same as absent, and a quote inside a message is escaped. The pid
  // 4294967295 is the largest 32-bit unsigned value and would turn negative if it passed through a
  // signed one.
  struct Case {
    RunnerStatus status;
    std::string text;
  } cases[] = {
      {{"starting"}, R"({"state":"starting"})"},
      {{"running", 4242u}, R"({"state":"running","pid":4242})"},
      {{"exited", {}, 0, tarvel::kRestartingMessage}, R"({"state":"exited","code":0,"message":"runner exited unexpectedly; restarting"})"},
      {{"exited", {}, -1}, R"({"state":"exited","code":-1})"},
      {{"error", {}, {}, "Couldn't start the runner: \"x\""}, R"({"state":"error","message":"Couldn't start the runner: \"x\""})"},
      {{"running", 4294967295u, 2147483647, "m"}, R"({"state":"running","pid":4294967295,"code":2147483647,"message":"m"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.status.to_json_text(), c.text);
}

// An exit nobody asked for is logged with how the runner ended and when it comes back; a stop
// is not.
TEST_F(Supervisor, AnUnexpectedExitIsLoggedWithItsStatusAndTheDelay) {
  struct Case {
    const char* fixture;
    std::string ended;  // as the log line says it
  } cases[] = {{"crash.sh", "exit code 3"}, {"idle.sh", "signal 9 (SIGKILL)"}};
  for (const auto& c : cases) {
    use(c.fixture);
    make([](tarvel::Supervisor::Options& o) {
      o.poll = 20ms;
      // Appears in the log line as "0.25 s".
      o.restart_delay = 250ms;
    });
    StderrCapture log;
    // Exits from the previous case are still in `app`, so this case waits for one more than there
    // were.
    const size_t exits = FakeApp::count_state(app.statuses(), "exited");
    ASSERT_TRUE(supervisor->start(app)) << c.fixture;
    // crash.sh ends by itself; idle.sh does not, so the test kills it once it is up.
    if (c.ended.starts_with("signal")) {
      ASSERT_TRUE(app.wait_for_event_type("up", 10s));
      // The pid is taken from the last status, because entry 1 of the list would be the previous
      // case's runner.
      ASSERT_EQ(::kill(static_cast<pid_t>(supervisor->last_status()->pid.value()), SIGKILL), 0);
    }
    ASSERT_TRUE(app.wait_for_status("exited", exits + 1, 10s)) << c.fixture;
    // The status having arrived does not prove that the log line is written, so that is waited for
    // separately.
    ASSERT_TRUE(eventually([&] { return log.contains("runner exited unexpectedly ("); }, 5s)) << log.text();
    supervisor->stop();
    const std::string text = log.text();
    // The search stops at "after " because the running time that follows differs from run to run;
    // the end of the line is checked on its own below.
    const auto at = text.find("WARN  tarvel_desktop_lib::sidecar] runner exited unexpectedly (" + c.ended + ") after ");
    ASSERT_NE(at, std::string::npos) << c.fixture << "\n" << text;
    const auto line = text.substr(at, text.find('\n', at) - at);
    EXPECT_TRUE(line.ends_with(" s; restarting in 0.25 s")) << line;
  }
  // Stopping is no unexpected exit.
  use("idle.sh");
  make();
  // A fresh capture, so the warnings expected in the loop above are not mistaken for one caused by
  // this stop.
  StderrCapture log;
  ASSERT_TRUE(supervisor->start(app));
  ASSERT_TRUE(app.wait_for_event_type("up", 10s));
  supervisor->stop();
  EXPECT_FALSE(log.contains("exited unexpectedly")) << log.text();
}
