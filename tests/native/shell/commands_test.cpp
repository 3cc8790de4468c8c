#include <gtest/gtest.h>

#include "shell/commands.h"

using shell::ArgType;
using shell::Json;

namespace {
shell::Command kill_job() {
  return {"kill_job", {{"jobId", ArgType::String}, {"harness", ArgType::String, false}}, nullptr};
}
}  // namespace

TEST(BridgeMessage, DecodesWellFormedCalls) {
  auto call = shell::decode_call(Json{{"cmd", "kill_job"}, {"args", {{"jobId", "j1"}}}});
  ASSERT_TRUE(call);
  EXPECT_EQ(call->name, "kill_job");
  EXPECT_EQ(call->args, (Json{{"jobId", "j1"}}));
  auto bare = shell::decode_call(Json{{"cmd", "runner_running"}});
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->args, Json::object());
  EXPECT_TRUE(shell::decode_call(Json{{"cmd", "x"}, {"args", nullptr}}));
}

TEST(BridgeMessage, RefusesMalformedMessages) {
  const Json cases[] = {
      Json(42), Json("kill_job"), Json::array({"kill_job"}), Json(nullptr), Json::object(),
      Json{{"cmd", ""}}, Json{{"cmd", 7}}, Json{{"cmd", "kill_job"}, {"args", Json::array({"j1"})}},
      Json{{"cmd", "kill_job"}, {"args", "j1"}},
  };
  for (const auto& m : cases) {
    auto call = shell::decode_call(m);
    ASSERT_FALSE(call) << m.dump();
    EXPECT_TRUE(call.error().starts_with("malformed bridge message: ")) << call.error();
  }
  EXPECT_EQ(shell::decode_call(Json{{"cmd", "kill_job"}, {"args", "j1"}}).error(),
            "malformed bridge message: `args` of command `kill_job` must be an object, got a string");
}

TEST(CommandArgs, RequiredAndOptionalArguments) {
  const auto cmd = kill_job();
  EXPECT_TRUE(shell::check_args(cmd, Json{{"jobId", "j1"}}));
  EXPECT_TRUE(shell::check_args(cmd, Json{{"jobId", "j1"}, {"harness", nullptr}}));
  EXPECT_TRUE(shell::check_args(cmd, Json{{"jobId", "j1"}, {"extra", 1}}));
  EXPECT_EQ(shell::check_args(cmd, Json::object()).error(),
            "invalid args `jobId` for command `kill_job`: missing required key `jobId`");
  EXPECT_EQ(shell::check_args(cmd, Json{{"jobId", nullptr}}).error(),
            "invalid args `jobId` for command `kill_job`: missing required key `jobId`");
  EXPECT_EQ(shell::check_args(cmd, Json{{"jobId", 5}}).error(),
            "invalid args `jobId` for command `kill_job`: expected a string, got an integer");
  EXPECT_EQ(shell::check_args(cmd, Json{{"jobId", "j"}, {"harness", true}}).error(),
            "invalid args `harness` for command `kill_job`: expected a string, got a boolean");
}

TEST(CommandArgs, TypeTable) {
  struct Case {
    ArgType type;
    Json value;
    bool ok;
  } cases[] = {
      {ArgType::Boolean, true, true},          {ArgType::Boolean, 1, false},
      {ArgType::Integer, -3, true},            {ArgType::Integer, 3.0, true},
      {ArgType::Integer, 3.5, false},          {ArgType::Integer, "3", false},
      {ArgType::NonNegativeInteger, 0, true},  {ArgType::NonNegativeInteger, -1, false},
      {ArgType::NonNegativeInteger, 2.5, false}, {ArgType::Number, 2.5, true},
      {ArgType::Object, Json::object(), true}, {ArgType::Object, Json::array(), false},
      {ArgType::Array, Json::array(), true},   {ArgType::Any, Json::array({1}), true},
      {ArgType::Any, nullptr, true},  // null is a value of any type, not a missing argument
      {ArgType::String, "", true},
  };
  for (const auto& c : cases) {
    shell::Command cmd{"c", {{"v", c.type}}, nullptr};
    EXPECT_EQ(shell::check_args(cmd, Json{{"v", c.value}}).has_value(), c.ok) << c.value.dump();
  }
}

TEST(CommandTable, FindsByExactName) {
  shell::CommandTable table;
  table.add(kill_job());
  EXPECT_NE(table.find("kill_job"), nullptr);
  EXPECT_EQ(table.find("kill_jobs"), nullptr);
  EXPECT_EQ(table.find("Kill_job"), nullptr);
  EXPECT_EQ(shell::not_found_error("nope"), "command `nope` not found");
  EXPECT_EQ(shell::not_allowed_error("shell:window.set_title"), "shell operation `shell:window.set_title` is not allowed");
}
