// After stop, kill_job and quitting the program, nothing of the runner's tree is left: no
// process alive and none a zombie. The fixture's tree has a child, a grandchild in its own
// session that ignores SIGTERM, and three orphans, one of which left for a new session before
// anyone could see it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "harness.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

const char* const kMembers[] = {"a", "b_parent", "b", "c", "d", "e"};

// The runner and its tree as they were seen before the end.
std::map<std::string, Seen> tree_of(pid_t runner, const fs::path& dir) {
  std::map<std::string, Seen> seen;
  if (auto r = see(runner)) seen["runner"] = *r;
  for (const char* name : kMembers) {
    const std::string text = read_file(dir / name);
    if (text.empty()) continue;
    if (auto s = see(static_cast<pid_t>(std::stol(text)))) seen[name] = *s;
  }
  return seen;
}

// A tree as a line per member ("name pid start"), for a forked program to hand to the test.
std::string tree_text(const std::map<std::string, Seen>& tree) {
  std::string text;
  for (const auto& [name, seen] : tree) text += name + " " + std::to_string(seen.pid) + " " + std::to_string(seen.start) + "\n";
  return text;
}

std::map<std::string, Seen> tree_from_text(const std::string& text) {
  std::map<std::string, Seen> tree;
  std::stringstream in(text);
  for (std::string name; in >> name;) {
    Seen seen;
    in >> seen.pid >> seen.start;
    tree[name] = seen;
  }
  return tree;
}

std::string leftovers(const std::map<std::string, Seen>& tree) {
  std::string out;
  for (const auto& [name, seen] : tree) {
    if (present(seen)) out += name + " (pid " + std::to_string(seen.pid) + ", state " + state_of(seen) + ") ";
  }
  return out;
}

}  // namespace

class RunnerTree : public RunnerTest {
 protected:
  // Starts the tree fixture and returns its members, all checked to be running.
  std::map<std::string, Seen> start_tree() {
    use("tree.sh");
    make();
    EXPECT_TRUE(supervisor->start(app));
    EXPECT_TRUE(app.wait_for_event_type("tree-ready", 20s));
    const auto tree = tree_of(supervisor->last_status()->pid.value_or(0), setup->out);
    EXPECT_EQ(tree.size(), 7u) << "not every member is running";
    // Orphans: adopted by the runner's own parent (whoever reaps the runner's tree).
    const pid_t runner_parent = tarvel::os::process_info(tree.at("runner").pid)->ppid;
    for (const char* orphan : {"c", "d", "e"}) {
      EXPECT_EQ(tarvel::os::process_info(tree.at(orphan).pid)->ppid, runner_parent) << orphan << " is an orphan";
    }
    return tree;
  }
};

TEST_F(RunnerTree, StopLeavesNothing) {
  const auto tree = start_tree();
  ASSERT_EQ(tree.size(), 7u);
  supervisor->stop();
  // stop() returns once all of them are gone: no waiting here.
  EXPECT_EQ(leftovers(tree), "");
}

// An installation without a keeper it can run still runs its runner, and says what it lacks.
TEST_F(RunnerTree, WithoutAKeeperItCanRunTheRunnerStillStarts) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> spoil;  // given the keeper's path
    std::string warning;                         // after "WARN  tarvel_desktop_lib::sidecar] "
  } cases[] = {
      {"missing", [](const fs::path& k) { fs::remove(k); }, "tarvel-keeper is missing beside the program"},
      {"not executable",
       [](const fs::path& k) {
         fs::remove(k);
         fs::copy_file(TEST_KEEPER_BINARY, k);
         fs::permissions(k, fs::perms(0644));
       },
       "{keeper} cannot be run: Permission denied"},
      {"a folder", [](const fs::path& k) { fs::remove(k), fs::create_directory(k); },
       "{keeper} cannot be run: it is not a file"},
  };
  size_t started = 0;
  for (const auto& c : cases) {
    use("idle.sh");
    make();
    const fs::path keeper = setup->exe / "tarvel-keeper";
    c.spoil(keeper);
    StderrCapture log;
    ASSERT_TRUE(supervisor->start(app)) << c.what;
    ++started;
    EXPECT_TRUE(app.wait_for(
        [&](const FakeApp& a) {
          size_t ups = 0;
          for (const auto& e : a.runner_events()) ups += e.is_object() && e.value("type", "") == "up";
          return ups >= started;
        },
        10s))
        << c.what;
    EXPECT_EQ(tarvel::os::process_info(static_cast<pid_t>(supervisor->last_status()->pid.value()))->ppid, ::getpid())
        << c.what << ": started without the keeper";
    std::string warning = c.warning;
    if (auto at = warning.find("{keeper}"); at != std::string::npos) warning.replace(at, 8, keeper.string());
    EXPECT_TRUE(log.contains("WARN  tarvel_desktop_lib::sidecar] " + warning + ": the runner starts without it"))
        << c.what << "\n" << log.text();
    supervisor->stop();
  }
}

TEST_F(RunnerTree, KillJobLeavesNothingOfTheOldTree) {
  const auto tree = start_tree();
  ASSERT_EQ(tree.size(), 7u);
  StderrCapture log;
  ASSERT_TRUE(supervisor->kill_job("job-42"));
  EXPECT_TRUE(log.contains("INFO  tarvel_desktop_lib::sidecar] kill_job requested for job-42")) << log.text();
  // The runner itself is reaped by its watcher on the next poll.
  EXPECT_TRUE(eventually([&] { return leftovers(tree).empty(); }, 2s)) << leftovers(tree);
  ASSERT_TRUE(app.wait_for_status("running", 2, 5s)) << "a fresh runner follows";
  const auto statuses = app.statuses();
  EXPECT_EQ(statuses[2], (Json{{"state", "exited"}, {"message", tarvel::kRestartingMessage}}))
      << "killed: no exit code";
}

// As the program ends: the tree goes, every thread the supervisor started has ended when
// shutdown() returns, and nothing starts a runner again, not even an update install that fails
// as the program quits (resume_restart).
TEST_F(RunnerTree, ShutdownLeavesNothingRunningAndRefusesLaterStarts) {
  const auto tree = start_tree();
  ASSERT_EQ(tree.size(), 7u);
  ASSERT_TRUE(supervisor->shutdown(10s));
  EXPECT_EQ(leftovers(tree), "");
  const auto supervisor_threads = [] {
    size_t n = 0;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
      const std::string name = read_file(task.path() / "comm");
      n += name.starts_with("runner-") || name == "stray-reaper\n";
    }
    return n;
  };
  // A thread is counted out just before it ends; give the system a moment to remove it.
  EXPECT_TRUE(eventually([&] { return supervisor_threads() == 0; }, 2s)) << supervisor_threads() << " left";
  const size_t statuses = app.statuses().size();
  EXPECT_EQ(supervisor->start(app).error(), "the program is quitting");
  supervisor->resume_restart(app);
  EXPECT_FALSE(supervisor->running());
  EXPECT_EQ(app.statuses().size(), statuses) << "something was started: " << app.dump();
}

// Quitting runs the exit handler (stop) and ends the process; a separate process plays the
// program here, and reports what it saw just before it ended.
TEST(RunnerTreeQuit, QuittingLeavesNothing) {
  TempDir shared;
  const pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    int status = 1;
    {
      RunnerSetup setup("tree.sh");
      setup.env["FIXTURE_DIR"] = shared.str();
      FakeApp app;
      auto supervisor = std::make_shared<tarvel::Supervisor>(setup.options());
      app.manage(supervisor);
      if (supervisor->start(app) && app.wait_for_event_type("tree-ready", 20s)) {
        const auto tree = tree_of(supervisor->last_status()->pid.value_or(0), shared.path());
        write_file(shared / "seen", tree_text(tree));
        supervisor->stop();  // what the exit handler does
        const std::string left = leftovers(tree);
        write_file(shared / "left", left);
        status = left.empty() && tree.size() == 7 ? 0 : 2;
      }
      supervisor->stop();
      if (!supervisor->wait_for_threads(std::chrono::seconds(10))) status = 3;
    }
    std::_Exit(status);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(program, &status, 0), program);
  EXPECT_EQ(read_file(shared / "left"), "") << "left behind when the program ended";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // And after the program is gone, none of them lives on elsewhere.
  const auto seen = tree_from_text(read_file(shared / "seen"));
  EXPECT_EQ(leftovers(seen), "") << "living on";
  EXPECT_EQ(seen.size(), 7u);
}

// A program that is killed outright (SIGKILL, or a lost display that ends it past its exit
// handler) runs no code of its own any more: its keeper sees it go and ends the tree, even one
// whose runner does not end when its standard input closes.
TEST(RunnerTreeQuit, AProgramKilledOutrightTakesTheTreeWithIt) {
  TempDir shared;
  const pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    RunnerSetup setup("tree.sh");
    setup.env["FIXTURE_DIR"] = shared.str();
    setup.env["FIXTURE_DEAF"] = "1";
    FakeApp app;
    auto supervisor = std::make_shared<tarvel::Supervisor>(setup.options());
    app.manage(supervisor);
    if (supervisor->start(app) && app.wait_for_event_type("tree-ready", 20s)) {
      write_file(shared / "seen.part", tree_text(tree_of(supervisor->last_status()->pid.value_or(0), shared.path())));
      fs::rename(shared / "seen.part", shared / "seen");
    }
    ::pause();  // until killed
    std::_Exit(1);
  }
  ASSERT_TRUE(eventually([&] { return fs::exists(shared / "seen"); }, 30s)) << "the tree did not start";
  const auto tree = tree_from_text(read_file(shared / "seen"));
  ASSERT_EQ(tree.size(), 7u);
  ASSERT_EQ(::kill(program, SIGKILL), 0);
  ASSERT_EQ(::waitpid(program, nullptr, 0), program);
  EXPECT_TRUE(eventually([&] { return leftovers(tree).empty(); }, 5s)) << "lives on: " << leftovers(tree);
  for (const auto& [name, seen] : tree) {
    if (present(seen)) ::kill(seen.pid, SIGKILL);
  }
}

// Stops that land while the tree is still being built: whatever moment, every process holding
// the runner's output goes (the readers reach the end of their pipes) and nothing is left to reap.
TEST_F(RunnerTree, StopsAtAnyMomentOfTheTreesBuildingLeaveNothing) {
  use("tree.sh");
  make();
  for (int step = 0; step < 12; ++step) {
    const auto delay = std::chrono::milliseconds(step * 110);
    ASSERT_TRUE(supervisor->start(app));
    std::this_thread::sleep_for(delay);
    supervisor->stop();
    ASSERT_TRUE(supervisor->wait_for_threads(3s)) << "something still holds the runner's output after a stop "
                                                  << delay.count() << " ms in";
    size_t children = 0;
    for (const auto& p : tarvel::os::process_table()) children += p.ppid == ::getpid();
    EXPECT_EQ(children, 0u) << "after a stop " << delay.count() << " ms in";
    for (const char* name : kMembers) fs::remove(setup->out / name);
  }
}
