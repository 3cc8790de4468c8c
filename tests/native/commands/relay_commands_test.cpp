// The agent sign-in relays and the native-session request, called as the page calls them, with
// a real runner (the recording fixture) reading its standard input.
#include <gtest/gtest.h>

#include "commands/relay_commands.h"
#include "runner/harness.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

class Relays : public RunnerTest {
 protected:
  // Runs the argument check before the command, so a refusal by either comes back as an error and
  // the tests tell them apart by text. An unknown name is an error too, so a misspelt one cannot
  // pass for a null answer.
  shell::CommandResult call(const std::string& name, const Json& args = Json::object()) {
    for (const auto& command : tarvel::relay_commands()) {
      if (command.name != name) continue;
      if (auto checked = shell::check_args(command, args); !checked) return std::unexpected(checked.error());
      return command.run(app, args);
    }
    return std::unexpected("no command " + name);
  }

  void start_recording_runner() {
    use("record.sh");
    make();
    ASSERT_TRUE(supervisor->start(app));
    ASSERT_TRUE(app.wait_for_event_type("ready", 10s));
  }

  // Waits until the runner has read `expected` bytes, then returns what it read.
  std::string read_by_runner(const std::string& expected) {
    // Only the length is waited for. The result of the wait is ignored: after 5 seconds the file
    // is returned as it stands, and the caller's exact comparison then shows what did arrive.
    eventually([&] { return read_file(setup->out / "stdin").size() >= expected.size(); }, 5s);
    return read_file(setup->out / "stdin");
  }
};

}  // namespace

TEST(RelayCommandTable, TheFiveCommandsAndTheirArguments) {
  std::map<std::string, std::vector<std::string>> table;
  for (const auto& c : tarvel::relay_commands()) {
    std::vector<std::string> args;
    // A trailing "?" marks an optional argument. The map sorts by command name, so the order of
    // the commands in the table does not matter, while the order of a command's arguments does.
    for (const auto& a : c.args) args.push_back(a.name + (a.required ? "" : "?"));
    table[c.name] = args;
    EXPECT_EQ(c.run_on, shell::RunOn::Worker) << c.name;
  }
  EXPECT_EQ(table, (std::map<std::string, std::vector<std::string>>{{"claude_auth_status", {"harness?"}},
                                                                      {"claude_login_start", {"harness?"}},
                                                                      {"claude_login_submit", {"code"}},
                                                                      {"claude_logout", {"harness?"}},
                                                                      {"native_sessions_request", {"request"}}}));
}

TEST_F(Relays, LinesAsTheRunnerReadsThem) {
  start_recording_runner();
  EXPECT_EQ(call("claude_auth_status"), Json(nullptr));
  // An explicit null harness counts as left out and becomes "claude", as the second expected line
  // shows; "codex" in the next call goes through as given.
  EXPECT_EQ(call("claude_login_start", {{"harness", nullptr}}), Json(nullptr));
  EXPECT_EQ(call("claude_logout", {{"harness", "codex"}}), Json(nullptr));
  // The runner takes one command per line, so the line break inside the code has to arrive
  // escaped. Sent raw, it would cut this command in two.
  EXPECT_EQ(call("claude_login_submit", {{"code", "ab\"c\\d\n"}}), Json(nullptr));
  EXPECT_EQ(call("native_sessions_request", {{"request", {{"op", "list"}, {"harness", "claude"}}}}), Json(nullptr));
  // A "cmd" inside the request is overwritten with "native_sessions"; otherwise the page could
  // send the runner a different command through this relay.
  EXPECT_EQ(call("native_sessions_request", {{"request", {{"op", "read"}, {"id", "abc"}, {"cmd", "x"}}}}),
            Json(nullptr));
  const std::string expected =
      "{\"cmd\":\"claude_auth_status\",\"harness\":\"claude\"}\n"
      "{\"cmd\":\"claude_login_start\",\"harness\":\"claude\"}\n"
      "{\"cmd\":\"claude_logout\",\"harness\":\"codex\"}\n"
      "{\"cmd\":\"claude_login_submit\",\"code\":\"ab\\\"c\\\\d\\n\"}\n"
      "{\"cmd\":\"native_sessions\",\"harness\":\"claude\",\"op\":\"list\"}\n"
      "{\"cmd\":\"native_sessions\",\"id\":\"abc\",\"op\":\"read\"}\n";
  EXPECT_EQ(read_by_runner(expected), expected);
}

TEST_F(Relays, RefusalsWriteNothing) {
  start_recording_runner();
  EXPECT_EQ(call("native_sessions_request", {{"request", {{"op", "LIST"}}}}).error(),
            "unknown native session operation: LIST");
  // An operation that is no string is reported as an empty name, so the message ends right after
  // the colon and blank.
  EXPECT_EQ(call("native_sessions_request", {{"request", {{"op", 7}}}}).error(), "unknown native session operation: ");
  // A null request still counts as present, so it passes the required-key check and is refused by
  // the command itself. Leaving the key out, as further down, gives the argument check's message
  // instead.
  for (const Json& not_object : {Json::array(), Json(nullptr), Json("list"), Json(3)}) {
    EXPECT_EQ(call("native_sessions_request", {{"request", not_object}}).error(),
              "a native session request must be an object")
        << not_object.dump();
  }
  EXPECT_EQ(call("native_sessions_request").error(),
            "invalid args `request` for command `native_sessions_request`: missing required key `request`");
  EXPECT_FALSE(call("claude_login_submit")) << "code is required";
  EXPECT_FALSE(call("claude_login_start", {{"harness", 5}})) << "harness must be a string";
  // A line written afterwards is the first thing the runner reads.
  EXPECT_EQ(call("claude_logout"), Json(nullptr));
  const std::string expected = "{\"cmd\":\"claude_logout\",\"harness\":\"claude\"}\n";
  EXPECT_EQ(read_by_runner(expected), expected);
}

TEST_F(Relays, WhileTheRunnerIsStopped) {
  use("record.sh");
  // The supervisor exists here but is never started, unlike in RelaysWithoutSupervisor, where the
  // app has none; both give the same error.
  make();
  for (const char* name : {"claude_auth_status", "claude_login_start", "claude_logout"}) {
    EXPECT_EQ(call(name).error(), "runner is not running") << name;
  }
  EXPECT_EQ(call("claude_login_submit", {{"code", "c"}}).error(), "runner is not running");
  EXPECT_EQ(call("native_sessions_request", {{"request", {{"op", "live"}}}}).error(), "runner is not running");
  EXPECT_FALSE(fs::exists(setup->out / "stdin")) << "a runner was started";
}

TEST(RelaysWithoutSupervisor, AreNotRunning) {
  FakeApp app;
  for (const auto& command : tarvel::relay_commands()) {
    // The commands are run directly, without the argument check, so each needs arguments good
    // enough to get past its own checks. With an empty object the request command would complain
    // about the request and not about the runner.
    const Json args = command.name == "claude_login_submit"       ? Json{{"code", "c"}}
                      : command.name == "native_sessions_request" ? Json{{"request", {{"op", "list"}}}}
                                                                  : Json::object();
    EXPECT_EQ(command.run(app, args).error(), "runner is not running") << command.name;
  }
}
