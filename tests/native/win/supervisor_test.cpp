// The supervisor on the Windows backend, with the stand-in runner as the runtime next to the
// executable: its lines are relayed, it is stopped with its whole tree, it is restarted once
// after a crash, and the environment and folder rules hold. Tool discovery with Windows names.
#include <gtest/gtest.h>

#include "fake_app.h"
#include "git.h"
#include "os/win32/wide.h"
#include "win/runner_fixture.h"

namespace fs = std::filesystem;
namespace os = tarvel::os;
using nlohmann::json;
using testsupport::FakeApp;
using testsupport::TempDir;
using testsupport::WindowsRunner;

namespace {

class WindowsSupervisor : public ::testing::Test {
 protected:
  void SetUp() override { testsupport::log_for_tests(); }
  void TearDown() override {
    if (supervisor) {
      supervisor->stop();
      EXPECT_TRUE(supervisor->wait_for_threads(std::chrono::seconds(10))) << "runner threads still running";
    }
    if (HasFailure()) std::fprintf(stderr, "events emitted:\n%s", app.dump().c_str());
  }

  tarvel::Supervisor& start() {
    supervisor = std::make_shared<tarvel::Supervisor>(runner.options());
    app.manage(supervisor);
    const size_t before = events_of("hello").size();
    const auto started = supervisor->start(app);
    EXPECT_TRUE(started) << (started ? "" : started.error());
    EXPECT_TRUE(app.wait_for([&](const FakeApp&) { return events_of("hello").size() > before; },
                             std::chrono::seconds(20)));
    return *supervisor;
  }

  std::vector<json> events_of(const std::string& type) const {
    std::vector<json> out;
    for (const auto& e : app.runner_events()) {
      if (e.is_object() && e.value("type", "") == type) out.push_back(e);
    }
    return out;
  }

  WindowsRunner runner;
  FakeApp app;
  std::shared_ptr<tarvel::Supervisor> supervisor;
};

}  // namespace

TEST_F(WindowsSupervisor, RelaysLinesAndWritesControlLines) {
  runner.settings = {{"workDir", "  C:\\work folder  "}, {"keepWorkDir", true}};
  auto& s = start();
  const auto statuses = app.statuses();
  ASSERT_GE(statuses.size(), 2u);
  EXPECT_EQ(statuses[0], json({{"state", "starting"}}));
  EXPECT_EQ(statuses[1]["state"], "running");
  const auto hello = events_of("hello").at(0);
  EXPECT_EQ(statuses[1]["pid"], hello["pid"]);
  // Leading and trailing blanks around the JSON object are not part of it.
  EXPECT_EQ(hello["args"], json({(runner.app / "runner" / "client" / "cli.js").string(), "start"}));
  EXPECT_EQ(hello["env"]["TARVEL_JSON_EVENTS"], "1");
  EXPECT_EQ(hello["env"]["TARVEL_WORK_DIR"], "  C:\\work folder  ");
  EXPECT_EQ(hello["env"]["TARVEL_KEEP_WORKDIR"], "1");
  // No HOME: the three fixed folders, then the user's own PATH, joined by ";".
  EXPECT_EQ(hello["env"]["PATH"], "/opt/homebrew/bin;/opt/homebrew/sbin;/usr/local/bin;C:\\windows\\system32;C:\\windows");

  ASSERT_TRUE(s.write_control("{\"cmd\":\"cancel\",\"jobId\":\"j1\"}\n"));
  ASSERT_TRUE(app.wait_for_event_type("echo", std::chrono::seconds(10)));
  EXPECT_EQ(events_of("echo").at(0)["line"], "{\"cmd\":\"cancel\",\"jobId\":\"j1\"}");
  // The line that is not JSON was only logged.
  for (const auto& e : app.runner_events()) EXPECT_TRUE(e.is_object()) << e.dump();
}

TEST_F(WindowsSupervisor, WorkingFolderIsHomeElseUserProfile) {
  TempDir other;
  const struct {
    bool home_set;
    fs::path expected;
  } cases[] = {{false, runner.home}, {true, other.path()}};
  for (const auto& c : cases) {
    if (c.home_set) runner.env["HOME"] = other.str();
    auto& s = start();
    const auto hellos = events_of("hello");
    EXPECT_EQ(fs::path(hellos.back()["cwd"].get<std::string>()), c.expected);
    s.stop();
    ASSERT_TRUE(s.wait_for_threads(std::chrono::seconds(10)));
  }
}

TEST_F(WindowsSupervisor, StopEndsTheWholeTreeAndDoesNotRestart) {
  auto& s = start();
  ASSERT_TRUE(s.write_control("spawn\n"));
  ASSERT_TRUE(app.wait_for_event_type("grandchild", std::chrono::seconds(10)));
  const auto grandchild = events_of("grandchild").at(0)["pid"].get<unsigned long>();
  ASSERT_NE(grandchild, 0u);
  const auto runner_pid = events_of("hello").at(0)["pid"].get<unsigned long>();
  ASSERT_FALSE(testsupport::process_ends(grandchild, std::chrono::milliseconds(100)));

  s.stop();
  EXPECT_FALSE(s.running());
  EXPECT_TRUE(testsupport::process_ends(runner_pid, std::chrono::seconds(1)));
  EXPECT_TRUE(testsupport::process_ends(grandchild, std::chrono::seconds(5)));
  ASSERT_TRUE(app.wait_for_status("exited", 1, std::chrono::seconds(5)));
  const auto exited = app.statuses().back();
  EXPECT_EQ(exited["state"], "exited");
  EXPECT_FALSE(exited.contains("message"));
  // The readers reached the end of their pipes: nothing of the tree holds them open.
  EXPECT_TRUE(s.wait_for_threads(std::chrono::seconds(10)));
  EXPECT_EQ(FakeApp::count_state(app.statuses(), "starting"), 1u);
}

TEST_F(WindowsSupervisor, RestartsOnceAfterACrash) {
  auto& s = start();
  ASSERT_TRUE(s.write_control("crash\n"));
  ASSERT_TRUE(app.wait_for_status("running", 2, std::chrono::seconds(20)));
  ASSERT_TRUE(app.wait_for([](const FakeApp& a) {
    size_t hellos = 0;
    for (const auto& e : a.runner_events()) hellos += e.value("type", "") == "hello";
    return hellos == 2;
  }, std::chrono::seconds(10)));

  std::vector<std::string> states;
  for (const auto& st : app.statuses()) states.push_back(st["state"]);
  EXPECT_EQ(states, (std::vector<std::string>{"starting", "running", "exited", "starting", "running"}));
  const auto exited = app.statuses()[2];
  EXPECT_EQ(exited["code"], 3);
  EXPECT_EQ(exited["message"], "runner exited unexpectedly; restarting");
  const auto hellos = events_of("hello");
  EXPECT_NE(hellos[0]["pid"], hellos[1]["pid"]);
  EXPECT_EQ(app.statuses()[4]["pid"], hellos[1]["pid"]);
  EXPECT_TRUE(s.running());
}

TEST_F(WindowsSupervisor, ControlLineToARunnerThatStoppedReadingTimesOut) {
  supervisor = std::make_shared<tarvel::Supervisor>([&] {
    auto o = runner.options();
    o.write_timeout = std::chrono::milliseconds(300);
    return o;
  }());
  app.manage(supervisor);
  ASSERT_TRUE(supervisor->start(app));
  ASSERT_TRUE(app.wait_for_event_type("hello", std::chrono::seconds(20)));
  ASSERT_TRUE(supervisor->write_control("deafen\n"));
  const std::string line = "{\"cmd\":\"note\",\"text\":\"" + std::string(256 * 1024, 'x') + "\"}\n";
  std::string error;
  for (int i = 0; i < 64 && error.empty(); ++i) {
    if (auto written = supervisor->write_control(line); !written) error = written.error();
  }
  EXPECT_EQ(error, tarvel::kWriteTimedOut);
}

TEST_F(WindowsSupervisor, MissingRuntimeAndScriptAreReported) {
  fs::remove(runner.exe / "bun.exe");
  supervisor = std::make_shared<tarvel::Supervisor>(runner.options());
  auto started = supervisor->start(app);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), tarvel::kNoJsRuntime);
  fs::remove_all(runner.app / "runner");
  started = supervisor->start(app);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), tarvel::kRunnerScriptMissing);
}

TEST(WindowsDiscovery, ResourcesAreBesideTheExecutable) {
  EXPECT_EQ(shell::resource_folder_of("C:\\Program Files\\Tarvel\\tarvel-desktop.exe"), "C:\\Program Files\\Tarvel");
  EXPECT_EQ(shell::resource_folder_of("tarvel-desktop.exe"), std::nullopt);
}

TEST(WindowsDiscovery, RuntimeNamesWithAndWithoutExe) {
  TempDir root;
  const auto exe_dir = root / "exe", on_path = root / "tools", plain = root / "plain";
  for (const auto& d : {exe_dir, on_path, plain}) fs::create_directories(d);
  testsupport::write_file(on_path / "node.exe", "");
  const tarvel::git::Places places{std::nullopt, "", exe_dir.string()};
  os::Env env{{"PATH", "C:\\nowhere;" + on_path.string()}};

  auto found = tarvel::git::find_js_runtime(places, env);
  ASSERT_TRUE(found);
  EXPECT_EQ(fs::path(found->path), on_path / "node.exe");
  EXPECT_FALSE(found->from_application);

  testsupport::write_file(on_path / "node", "");  // a file named exactly "node" is taken first
  found = tarvel::git::find_js_runtime(places, env);
  EXPECT_EQ(fs::path(found->path), on_path / "node");

  testsupport::write_file(exe_dir / "bun.exe", "");  // bun.exe beside the executable wins
  found = tarvel::git::find_js_runtime(places, env);
  EXPECT_EQ(fs::path(found->path), exe_dir / "bun.exe");
  EXPECT_TRUE(found->from_application);
}

TEST(WindowsDiscovery, BundledGitForWindowsIsProbedAndApplied) {
  testsupport::log_for_tests();
  TempDir root;
  const auto git = root / "resources-git";
  fs::create_directories(git / "cmd");
  fs::copy_file(testsupport::stand_in_runner(), git / "cmd" / "git.exe");  // answers --version
  testsupport::write_file(git / "mingw64" / "bin" / "git-remote-https.exe", "");
  testsupport::write_file(git / "mingw64" / "share" / "git-core" / "templates" / "description", "");
  const tarvel::git::Places places{root.str(), "", std::nullopt};

  const auto found = tarvel::git::find_resource_git(places);
  ASSERT_TRUE(found);
  EXPECT_EQ(fs::path(found->git_exe), git / "cmd" / "git.exe");

  os::Command command;
  command.env = {{"PATH", "C:\\windows"}};
  tarvel::git::GitProbe probe;
  tarvel::git::apply_git_environment(places, command, probe);
  EXPECT_EQ(probe.runs_made(), 1);
  EXPECT_EQ(command.env["PATH"], (git / "cmd").string() + ";" + (git / "mingw64" / "bin").string() +
                                     ";/opt/homebrew/bin;/opt/homebrew/sbin;/usr/local/bin;C:\\windows");
  EXPECT_EQ(fs::path(command.env["GIT_EXEC_PATH"]), git / "mingw64" / "libexec" / "git-core");
  EXPECT_EQ(fs::path(command.env["GIT_TEMPLATE_DIR"]), git / "mingw64" / "share" / "git-core" / "templates");
}
