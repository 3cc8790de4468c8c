// The runner commands as the page calls them: arguments checked by the bridge's rules, then run.
#include <gtest/gtest.h>

#include "commands/runner_commands.h"
#include "harness.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

// Runs a command the way the page's call would go: find it by name in the command table, check the
// arguments, then run it against this test's `app`, with a failure at any step coming back as the
// result's error text. A test calls use() and then make() first, because make() takes its options
// from the set-up and gives the supervisor to `app`.
class RunnerCommands : public RunnerTest {
 protected:
  // Arguments are checked before anything runs, so kill_job without `jobId` answers with the
  // argument error even when no runner is up.
  shell::CommandResult call(const std::string& name, const Json& args = Json::object()) {
    for (const auto& command : tarvel::runner_commands()) {
      if (command.name != name) continue;
      if (auto checked = shell::check_args(command, args); !checked) return std::unexpected(checked.error());
      return command.run(app, args);
    }
    return std::unexpected("no command " + name);
  }
  // The text the page receives for a successful call.
  std::string text(const std::string& name) {
    // A failed call gives text starting with "error: ", which is not JSON, so status() throws on
    // it instead of returning a misleading object.
    const auto result = call(name);
    if (!result) return "error: " + result.error();
    return shell::json_text_of(*result).value_or(result->dump());
  }
  // The status object runner_status answers.
  Json status() { return Json::parse(text("runner_status")); }
};

}  // namespace

TEST(RunnerCommandTable, TheSixCommandsAndTheirArguments) {
  // The map sorts by command name, so the order of the table does not matter. An optional argument
  // would show as "jobId?", so plain "jobId" also proves that it is required.
  std::map<std::string, std::vector<std::string>> table;
  for (const auto& c : tarvel::runner_commands()) {
    std::vector<std::string> args;
    for (const auto& a : c.args) args.push_back(a.name + (a.required ? "" : "?"));
    table[c.name] = args;
    EXPECT_EQ(c.run_on, shell::RunOn::Worker) << c.name;
  }
  EXPECT_EQ(table, (std::map<std::string, std::vector<std::string>>{{"kill_job", {"jobId"}},
                                                                      {"restart_runner", {}},
                                                                      {"runner_running", {}},
                                                                      {"runner_status", {}},
                                                                      {"start_runner", {}},
                                                                      {"stop_runner", {}}}));
}

TEST_F(RunnerCommands, ALifeCycleThroughTheCommands) {
  use("record.sh");
  make();
  EXPECT_EQ(text("runner_status"), "null") << "null before the first status";
  EXPECT_EQ(call("runner_running"), Json(false));
  EXPECT_EQ(call("kill_job").error(), "invalid args `jobId` for command `kill_job`: missing required key `jobId`");
  EXPECT_EQ(call("kill_job", {{"jobId", "j1"}}).error(), "runner is not running");
  EXPECT_TRUE(app.statuses().empty()) << "kill_job touched the runner";

  EXPECT_EQ(call("start_runner"), Json(nullptr));
  EXPECT_EQ(call("runner_running"), Json(true));
  const Json first = status();
  EXPECT_EQ(first["state"], "running");
  ASSERT_TRUE(first.contains("pid"));
  // Compared as raw text, so key order and any extra key count too.
  EXPECT_EQ(text("runner_status"), R"({"state":"running","pid":)" + first["pid"].dump() + "}") << "keys in order";
  ASSERT_TRUE(app.wait_for_event_type("ready", 10s));

  EXPECT_EQ(call("restart_runner"), Json(nullptr));
  const Json second = status();
  EXPECT_EQ(second["state"], "running");
  EXPECT_NE(second["pid"], first["pid"]);

  EXPECT_EQ(call("kill_job", {{"jobId", "j1"}}), Json(nullptr));
  // The third "running": one from the start, one from the restart, one after the kill.
  ASSERT_TRUE(app.wait_for_status("running", 3, 5s)) << "restarted after the kill";

  EXPECT_EQ(call("stop_runner"), Json(nullptr));
  EXPECT_EQ(call("runner_running"), Json(false));
  // The kill gave the first exit; this waits for the one that follows the stop.
  ASSERT_TRUE(app.wait_for_status("exited", 2, 2s));
  EXPECT_EQ(text("runner_status"), R"({"state":"exited"})");
}

TEST_F(RunnerCommands, StartErrorsComeBackAsText) {
  auto& s = use("record.sh");
  // Only the link in the temporary folder goes; the fixture it points to stays.
  fs::remove(s.app / "runner/client/cli.js");
  make();
  EXPECT_EQ(call("start_runner").error(), tarvel::kRunnerScriptMissing);
  EXPECT_EQ(call("restart_runner").error(), tarvel::kRunnerScriptMissing);
  EXPECT_EQ(status(), (Json{{"state", "error"}, {"message", tarvel::kRunnerScriptMissing}}));
}
