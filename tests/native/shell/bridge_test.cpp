// The platform-neutral end of the page's bridge: what it refuses, where it runs a command and how
// the answer reaches the page. Standard C++ and the shell's neutral headers only: these tests
// build for every platform.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fake_app.h"
#include "main_loop.h"
#include "shell/bridge.h"
#include "shell/commands.h"
#include "shell/main_thread.h"
#include "shell/shell.h"

namespace {

using namespace std::chrono_literals;
using shell::ArgType;
using shell::CommandResult;
using shell::Json;
using shell::RunOn;
using testsupport::pump_for;
using testsupport::pump_until;

using Answer = std::expected<std::string, std::string>;

// The answers one call got, and on which thread each came (main thread only).
struct Answers {
  std::vector<Answer> got;
  std::vector<bool> on_main;
};

class BridgeTest : public ::testing::Test {
 protected:
  BridgeTest() {
    config_.allowed_operations = {"shell:app.name", "shell:nowhere.op"};
    operations_.add({"shell:app.name", {}, [](shell::App&, const Json&) -> CommandResult { return "Test"; },
                     RunOn::Receiver});
    operations_.add({"shell:app.version", {}, [](shell::App&, const Json&) -> CommandResult { return "1.0.0"; },
                     RunOn::Receiver});
  }

  void add(shell::Command command) { commands_.add(std::move(command)); }
  shell::Bridge& bridge() {
    if (!bridge_) bridge_ = std::make_unique<shell::Bridge>(app_, config_, commands_, operations_);
    return *bridge_;
  }

  // A call as the page's script sends it: the run's key beside the call.
  std::string message(const Json& call) { return Json{{"key", bridge().key()}, {"call", call}}.dump(); }

  std::shared_ptr<Answers> send(std::string text, bool from_page = true) {
    auto answers = std::make_shared<Answers>();
    bridge().receive(std::move(text), from_page, [answers](Answer a) {
      answers->got.push_back(std::move(a));
      answers->on_main.push_back(shell::on_main_thread());
    });
    return answers;
  }
  std::shared_ptr<Answers> call(const std::string& cmd, const Json& args = Json::object()) {
    return send(message(Json{{"cmd", cmd}, {"args", args}}));
  }

  // Waits for the call's answer, then a little longer to see that no second one comes.
  static Answer one_answer(const std::shared_ptr<Answers>& answers) {
    EXPECT_TRUE(pump_until([&] { return !answers->got.empty(); })) << "no answer came";
    pump_for(30ms);
    EXPECT_EQ(answers->got.size(), 1u);
    for (const bool main : answers->on_main) EXPECT_TRUE(main) << "answered off the main thread";
    return answers->got.empty() ? Answer(std::unexpected(std::string("(none)"))) : answers->got.front();
  }

  static Answer error(std::string text) { return std::unexpected(std::move(text)); }

  testsupport::FakeApp app_;
  shell::Config config_;
  shell::CommandTable commands_;
  shell::CommandTable operations_;
  std::unique_ptr<shell::Bridge> bridge_;  // after what it refers to, so it goes first
};

shell::Command echo(RunOn where = RunOn::Worker) {
  return {"echo", {{"text", ArgType::String}}, [](shell::App&, const Json& args) -> CommandResult {
            return Json{{"text", args["text"]}, {"mainThread", shell::on_main_thread()}};
          },
          where};
}

TEST_F(BridgeTest, TheKeyIsFreshHexForEachBridge) {
  const std::string key = bridge().key();
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
  testsupport::FakeApp other_app;
  const shell::Bridge other(other_app, config_, commands_, operations_);
  EXPECT_NE(other.key(), key);
}

TEST_F(BridgeTest, RefusesMessagesWithoutTheKeyOrFromAnotherOrigin) {
  std::atomic<int> ran{0};
  add({"echo", {}, [&ran](shell::App&, const Json&) -> CommandResult { return ++ran; }, RunOn::Receiver});
  const Json call{{"cmd", "echo"}};
  const std::string foreign = "bridge calls are only accepted from the application's page";
  EXPECT_EQ(shell::kForeignCallError, foreign);
  const std::string refused[] = {
      Json{{"call", call}}.dump(),
      Json{{"key", "0123"}, {"call", call}}.dump(),
      Json{{"key", bridge().key().substr(1) + "0"}, {"call", call}}.dump(),
      Json{{"key", 42}, {"call", call}}.dump(),
      call.dump(),
      "not json at all",
      "",
  };
  for (const auto& text : refused) {
    const auto answers = send(text);
    ASSERT_EQ(answers->got.size(), 1u) << text;  // at once
    EXPECT_EQ(answers->got[0], error(foreign)) << text;
  }
  // The key, but not from the page.
  const auto outside = send(message(call), false);
  ASSERT_EQ(outside->got.size(), 1u);
  EXPECT_EQ(outside->got[0], error(foreign));
  pump_for(20ms);
  EXPECT_EQ(ran, 0);

  const auto from_page = send(message(call));
  ASSERT_EQ(from_page->got.size(), 1u);
  EXPECT_EQ(from_page->got[0], Answer("1"));
}

TEST_F(BridgeTest, RefusesMalformedCalls) {
  add(echo());
  for (const Json& call : {Json(42), Json("echo"), Json(nullptr), Json::object(), Json{{"cmd", 5}},
                           Json{{"cmd", "echo"}, {"args", Json::array({"x"})}}}) {
    const auto answers = send(message(call));
    ASSERT_EQ(answers->got.size(), 1u) << call.dump();
    ASSERT_FALSE(answers->got[0]) << call.dump();
    EXPECT_TRUE(answers->got[0].error().starts_with("malformed bridge message: ")) << answers->got[0].error();
  }
  const auto without_call = send(Json{{"key", bridge().key()}}.dump());
  ASSERT_EQ(without_call->got.size(), 1u);
  ASSERT_FALSE(without_call->got[0]);
  EXPECT_TRUE(without_call->got[0].error().starts_with("malformed bridge message: "));
  EXPECT_EQ(one_answer(send(message(Json{{"cmd", "echo"}, {"args", "text"}}))),
            error("malformed bridge message: `args` of command `echo` must be an object, got a string"));
}

TEST_F(BridgeTest, RefusesUnknownCommandsAndArgumentsThatDoNotDecode) {
  add(echo());
  EXPECT_EQ(one_answer(call("nope")), error("command `nope` not found"));
  EXPECT_EQ(one_answer(call("echo")), error("invalid args `text` for command `echo`: missing required key `text`"));
  EXPECT_EQ(one_answer(call("echo", Json{{"text", 5}})),
            error("invalid args `text` for command `echo`: expected a string, got an integer"));
}

TEST_F(BridgeTest, ShellOperationsOnlyAsThePermissionTableGrants) {
  EXPECT_EQ(one_answer(call("shell:app.name")), Answer("\"Test\""));
  // In the shell's table but not granted; granted but no such operation.
  EXPECT_EQ(one_answer(call("shell:app.version")), error("shell operation `shell:app.version` is not allowed"));
  EXPECT_EQ(one_answer(call("shell:nowhere.op")), error("shell operation `shell:nowhere.op` is not allowed"));
  // The application's commands are not looked up for shell names, nor the shell's for others.
  add({"shell:app.version", {}, [](shell::App&, const Json&) -> CommandResult { return "app"; }, RunOn::Receiver});
  EXPECT_EQ(one_answer(call("shell:app.version")), error("shell operation `shell:app.version` is not allowed"));
  EXPECT_EQ(one_answer(call("app.name")), error("command `app.name` not found"));
}

TEST_F(BridgeTest, AWorkerCommandsResultAndFailureReachTheAnswerOnce) {
  add(echo());
  add({"ordered", {}, [](shell::App&, const Json&) -> CommandResult { return shell::json_text_result(R"({"b":1,"a":[2]})"); }});
  add({"sorted", {}, [](shell::App&, const Json&) -> CommandResult { return Json{{"b", 1}, {"a", 2}}; }});
  add({"fails", {}, [](shell::App&, const Json&) -> CommandResult { return std::unexpected(std::string("boom")); }});
  add({"nothing", {}, [](shell::App&, const Json&) -> CommandResult { return nullptr; }});

  const auto echoed = call("echo", Json{{"text", "héllo \"q\""}});
  EXPECT_TRUE(echoed->got.empty()) << "a worker's answer comes through the main loop";
  const Answer got = one_answer(echoed);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(Json::parse(*got), (Json{{"text", "héllo \"q\""}, {"mainThread", false}}));
  EXPECT_EQ(one_answer(call("ordered")), Answer(R"({"b":1,"a":[2]})"));
  EXPECT_EQ(one_answer(call("sorted")), Answer(R"({"a":2,"b":1})"));
  EXPECT_EQ(one_answer(call("fails")), error("boom"));
  EXPECT_EQ(one_answer(call("nothing")), Answer("null"));
}

TEST_F(BridgeTest, ManyWorkerCallsAllAnswered) {
  add(echo());
  std::vector<std::shared_ptr<Answers>> calls;
  for (int i = 0; i < 40; ++i) calls.push_back(call("echo", Json{{"text", std::to_string(i)}}));
  ASSERT_TRUE(pump_until([&] {
    for (const auto& c : calls) if (c->got.empty()) return false;
    return true;
  }));
  pump_for(20ms);
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(calls[i]->got.size(), 1u);
    ASSERT_TRUE(calls[i]->got[0]);
    EXPECT_EQ(Json::parse(*calls[i]->got[0])["text"], std::to_string(i));
  }
}

TEST_F(BridgeTest, ACommandThatThrowsIsAnswered) {
  add({"throws", {}, [](shell::App&, const Json&) -> CommandResult { throw std::runtime_error("kaput"); }});
  add({"throws_other", {}, [](shell::App&, const Json&) -> CommandResult { throw 42; }});
  add({"throws_here", {}, [](shell::App&, const Json&) -> CommandResult { throw std::runtime_error("here"); },
       RunOn::Receiver});
  add({"throws_async", {}, nullptr, RunOn::Worker,
       [](shell::App&, Json, shell::Responder) { throw std::runtime_error("async kaput"); }});
  EXPECT_EQ(one_answer(call("throws")), error("kaput"));
  EXPECT_EQ(one_answer(call("throws_other")), error("command failed"));
  const auto here = call("throws_here");
  ASSERT_EQ(here->got.size(), 1u) << "a receiver command answers at once";
  EXPECT_EQ(one_answer(here), error("here"));
  EXPECT_EQ(one_answer(call("throws_async")), error("async kaput"));
}

TEST_F(BridgeTest, AReceiverCommandRunsAtOnceOnTheMainThread) {
  add(echo(RunOn::Receiver));
  const auto answers = call("echo", Json{{"text", "x"}});
  ASSERT_EQ(answers->got.size(), 1u);
  ASSERT_TRUE(answers->got[0]);
  EXPECT_EQ(Json::parse(*answers->got[0]), (Json{{"text", "x"}, {"mainThread", true}}));
}

TEST_F(BridgeTest, AnAsyncCommandIsAnsweredOnceAndADroppedOneIsAnsweredStill) {
  add({"dropped", {}, nullptr, RunOn::Worker, [](shell::App&, Json, shell::Responder) {}});
  add({"twice", {}, nullptr, RunOn::Worker, [](shell::App&, Json args, shell::Responder respond) {
         std::thread([args = std::move(args), respond] {
           respond(Json{{"first", args["n"]}});
           respond(Json{{"second", true}});
           respond(std::unexpected(std::string("third")));
         }).detach();
       }});
  add({"kept", {}, nullptr, RunOn::Worker, [](shell::App&, Json, shell::Responder respond) {
         // Answered later from another thread, after the responder's copies have gone.
         std::thread([respond = std::move(respond)]() mutable {
           std::this_thread::sleep_for(20ms);
           shell::Responder last = std::move(respond);
           last(std::unexpected(std::string("later")));
         }).detach();
       }});
  EXPECT_EQ(one_answer(call("dropped")), error("the command ended without an answer"));
  EXPECT_EQ(one_answer(call("twice", Json{{"n", 7}})), Answer(R"({"first":7})"));
  EXPECT_EQ(one_answer(call("kept")), error("later"));
}

TEST_F(BridgeTest, ABigMessageAndTheSmallOnesAfterItRunInOrder) {
  auto ran = std::make_shared<std::vector<int>>();
  add({"record", {{"n", ArgType::Integer}}, [ran](shell::App&, const Json& args) -> CommandResult {
         ran->push_back(args["n"].get<int>());
         return args["n"];
       },
       RunOn::Receiver});
  const std::string big = message(Json{{"cmd", "record"}, {"args", {{"n", 0}, {"pad", std::string(300 * 1024, 'x')}}}});
  ASSERT_GE(big.size(), 256u * 1024);
  const auto first = send(big);
  const auto second = call("record", Json{{"n", 1}});
  const auto third = call("record", Json{{"n", 2}});
  // The big one is parsed aside; the small ones wait behind it.
  EXPECT_TRUE(ran->empty());
  EXPECT_TRUE(second->got.empty());
  EXPECT_TRUE(third->got.empty());
  EXPECT_EQ(one_answer(third), Answer("2"));
  EXPECT_EQ(one_answer(first), Answer("0"));
  EXPECT_EQ(one_answer(second), Answer("1"));
  EXPECT_EQ(*ran, (std::vector<int>{0, 1, 2}));
  // Once it is through, a small message runs at once again.
  const auto fourth = call("record", Json{{"n", 3}});
  ASSERT_EQ(fourth->got.size(), 1u);
  EXPECT_EQ(*ran, (std::vector<int>{0, 1, 2, 3}));

  // A big message is refused as any other.
  const auto foreign = send(Json{{"call", {{"cmd", "record"}, {"args", {{"n", 9}, {"pad", std::string(300 * 1024, 'y')}}}}}}.dump());
  EXPECT_EQ(one_answer(foreign), error(shell::kForeignCallError));
  const auto not_json = send(std::string(300 * 1024, '{'));
  EXPECT_EQ(one_answer(not_json), error(shell::kForeignCallError));
  EXPECT_EQ(*ran, (std::vector<int>{0, 1, 2, 3}));
}

}  // namespace
