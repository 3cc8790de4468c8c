// Desktop notifications: what is sent for a waiting request, what the user's responses become
// for the page, and what happens without a server or without a bus. A stand-in notification
// server on a private bus plays the desktop's part.
#include <gtest/gtest.h>

#include <optional>

#include "../../fixtures/dbus/standins.h"
#include "commands/notify_commands.h"
#include "notify.h"
#include "shell/markup.h"
#include "support.h"

namespace {

using shell::Json;
using shell::NotificationResponse;
using tarvel::notify::Request;
using namespace std::chrono_literals;
namespace notify = tarvel::notify;

const Json kButtons = Json::array({"default", "Open", "approve", "Approve", "deny", "Deny"});
const Json kNoButtons = Json::array({"default", "Open"});

Request request(std::string session, std::optional<std::string> request_id, bool actionable,
                std::string title = "Claude wants to run Bash", std::string body = "npm test") {
  return Request{std::move(title), std::move(body), std::move(session), std::move(request_id), actionable};
}

class NotifyOnBus : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus_.ok());
    server_.emplace(std::vector<std::string>{"actions", "body", "body-markup"}, bus_.address());
    ASSERT_TRUE(server_->own());
    app_.set_visible(false);
    notifier_.init(app_);
    ASSERT_TRUE(notifier_.ready());
  }

  // Sends and waits until the server has shown it; returns what the server received.
  Json send(const Request& r) {
    const size_t before = server_->notifications().size();
    EXPECT_TRUE(notifier_.notify_waiting(r).is_null());
    if (!traytest::pump_until([&] { return server_->notifications().size() > before; })) {
      ADD_FAILURE() << "the server never received the notification";
      return Json();
    }
    return server_->notifications().back();
  }
  // Waits for an event while the main loop does NOT run: responses come on the manager's thread.
  bool wait_for_event(std::string_view name, size_t count = 1) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (app_.payloads(name).size() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  traytest::LogCapture log_;
  traytest::PrivateBus bus_;
  std::optional<standin::NotificationServer> server_;
  traytest::TrayApp app_;
  notify::Notifier notifier_;
};

TEST_F(NotifyOnBus, ContentFollowsTheRequest) {
  struct Case {
    std::optional<std::string> request_id;
    bool actionable;
    Json actions;
  };
  const Case cases[] = {
      {"r1", true, kButtons},
      {std::nullopt, true, kNoButtons},  // actionable but nothing to answer: no buttons
      {"r1", false, kNoButtons},
      {std::nullopt, false, kNoButtons},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request_id.value_or("(none)") + (c.actionable ? " actionable" : ""));
    const Json shown = send(request("s-1", c.request_id, c.actionable));
    EXPECT_EQ(shown["actions"], c.actions);
    EXPECT_EQ(shown["app_name"], "Tarvel");
    EXPECT_EQ(shown["summary"], "Claude wants to run Bash");
    EXPECT_EQ(shown["body"], "npm test");
    EXPECT_EQ(shown["replaces_id"], 0);
    EXPECT_EQ(shown["app_icon"], "");
    EXPECT_EQ(shown["expire_timeout"], -1);
    EXPECT_EQ(shown["hints"], (Json{{"desktop-entry", "com.brindlex.tarvel"}, {"urgency", 1}, {"x-tarvel-thread", "s-1"}}));
  }
}

// The user data travels with each notification: a click names its session, a button both ids.
TEST_F(NotifyOnBus, ResponsesCarryTheUserDataOfTheirNotification) {
  const Json approvable = send(request("s-approve", "r-approve", true));
  const Json deniable = send(request("s-deny", "r-deny", true));
  const Json plain = send(request("s-plain", "r-plain", false));
  const Json no_request = send(request("s-none", std::nullopt, true));

  server_->invoke(approvable["id"], "approve");
  ASSERT_TRUE(wait_for_event(notify::kActionEvent, 1));
  server_->invoke(deniable["id"], "deny");
  ASSERT_TRUE(wait_for_event(notify::kActionEvent, 2));
  EXPECT_EQ(app_.payloads(notify::kActionEvent),
            (std::vector<Json>{{{"action", "approve"}, {"sessionId", "s-approve"}, {"requestId", "r-approve"}},
                               {{"action", "deny"}, {"sessionId", "s-deny"}, {"requestId", "r-deny"}}}));
  traytest::pump_for(50ms);
  EXPECT_EQ(app_.shows(), 0) << "a button does not show the window";
  EXPECT_TRUE(app_.payloads(notify::kOpenEvent).empty());

  server_->invoke(plain["id"], "default");
  ASSERT_TRUE(wait_for_event(notify::kOpenEvent, 1));
  server_->invoke(no_request["id"], "default");
  ASSERT_TRUE(wait_for_event(notify::kOpenEvent, 2));
  EXPECT_EQ(app_.payloads(notify::kOpenEvent), (std::vector<Json>{"s-plain", "s-none"}));
  EXPECT_TRUE(traytest::pump_until([&] { return app_.shows() == 2 && app_.visible(); }));
  EXPECT_EQ(app_.payloads(notify::kActionEvent).size(), 2u);
}

TEST_F(NotifyOnBus, DismissalsAndStrayKeysAndIdsEmitNothing) {
  const Json first = send(request("s-1", "r-1", true));
  const Json second = send(request("s-2", "r-2", true));
  server_->close(first["id"], 2);              // dismissed by the user
  server_->close(second["id"], 1);             // expired
  server_->invoke(second["id"], "approve");    // already gone
  const Json third = send(request("s-3", "r-3", true));
  server_->invoke(third["id"], "uninstall", false);  // not a button we offered
  server_->invoke(third["id"] .get<std::uint32_t>() + 1000, "default");
  server_->close(third["id"], 2);
  traytest::pump_for(200ms);
  EXPECT_TRUE(app_.events().empty()) << app_.events().front().name;
  EXPECT_EQ(app_.shows(), 0);
}

// A server that reads markup gets the body escaped; one that does not gets it as it is. Either
// way newlines, long texts and the title arrive unchanged.
TEST(NotifyText, BodyIsEscapedOnlyForServersThatReadMarkup) {
  const std::string body = "<b>rm -rf</b> & \"quotes\" 'too'\nsecond line\n" + std::string(10000, 'x');
  const std::string title = "Run <i>this</i> & that\nnow";
  const std::string escaped =
      "&lt;b&gt;rm -rf&lt;/b&gt; &amp; \"quotes\" 'too'\nsecond line\n" + std::string(10000, 'x');
  struct Case {
    std::vector<std::string> capabilities;
    std::string body;
  };
  const Case cases[] = {{{"actions", "body", "body-markup"}, escaped}, {{"actions", "body"}, body}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capabilities.size());
    traytest::PrivateBus bus;
    standin::NotificationServer server(c.capabilities, bus.address());
    ASSERT_TRUE(server.own());
    traytest::TrayApp app;
    notify::Notifier notifier;
    notifier.init(app);
    notifier.notify_waiting(request("s", "r", true, title, body));
    ASSERT_TRUE(traytest::pump_until([&] { return server.notifications().size() == 1; }));
    const Json shown = server.notifications()[0];
    EXPECT_EQ(shown["body"], c.body);
    EXPECT_EQ(shown["summary"], title);
  }
  EXPECT_EQ(shell::escape_markup("a<b>&c"), "a&lt;b&gt;&amp;c");
}

TEST(NotifyText, InvalidUtf8IsReplacedNotDropped) {
  traytest::PrivateBus bus;
  standin::NotificationServer server({"actions", "body"}, bus.address());
  ASSERT_TRUE(server.own());
  traytest::TrayApp app;
  notify::Notifier notifier;
  notifier.init(app);
  notifier.notify_waiting(request("s", "r", false, std::string("bad \xff title"), std::string("nul \0 inside", 12)));
  ASSERT_TRUE(traytest::pump_until([&] { return server.notifications().size() == 1; }));
  EXPECT_EQ(server.notifications()[0]["summary"], "bad \uFFFD title");
  EXPECT_EQ(server.notifications()[0]["body"], "nul \uFFFD inside");
}

// The response handler's rules on their own, for user data a notification of ours never lacks.
TEST(NotifyResponses, EachKindOfResponse) {
  using Kind = NotificationResponse::Kind;
  struct Case {
    NotificationResponse response;
    std::vector<std::pair<std::string, Json>> events;
    int shows;
  };
  const Case cases[] = {
      {{Kind::Default, "", {{"sessionId", "s"}, {"requestId", "r"}}}, {{notify::kOpenEvent, "s"}}, 1},
      {{Kind::Default, "", {}}, {}, 1},  // no session id: only the window
      {{Kind::Dismiss, "", {{"sessionId", "s"}, {"requestId", "r"}}}, {}, 0},
      {{Kind::Action, "approve", {{"sessionId", "s"}, {"requestId", "r"}}},
       {{notify::kActionEvent, {{"action", "approve"}, {"sessionId", "s"}, {"requestId", "r"}}}},
       0},
      {{Kind::Action, "deny", {{"sessionId", "s"}}}, {}, 0},  // no request id: dropped
      {{Kind::Action, "deny", {{"requestId", "r"}}}, {}, 0},
  };
  for (const auto& c : cases) {
    traytest::TrayApp app;
    app.set_visible(false);
    notify::respond(app, c.response);
    traytest::pump_for(10ms);
    std::vector<std::pair<std::string, Json>> seen;
    for (const auto& e : app.events()) seen.emplace_back(e.name, e.payload);
    EXPECT_EQ(seen, c.events) << static_cast<int>(c.response.kind);
    EXPECT_EQ(app.shows(), c.shows) << static_cast<int>(c.response.kind);
  }
}

// No server on the bus (and none to start): the command still answers null at once, the send
// failure is logged, and the permission query says no.
TEST(NotifyWithoutServer, SendFailsWithAWarningAndPermissionIsFalse) {
  traytest::LogCapture log;
  traytest::PrivateBus bus;
  traytest::TrayApp app;
  notify::Notifier notifier;
  notifier.init(app);
  ASSERT_TRUE(notifier.ready());
  EXPECT_TRUE(log.wait_for("notify: permission request failed: no notification server is running or can be started"));
  EXPECT_TRUE(notifier.notify_waiting(request("s", "r", true)).is_null());
  EXPECT_TRUE(log.wait_for("notify: send failed: "));
  EXPECT_EQ(notifier.permission(), false);

  // A server that starts later is used, and answers the permission query.
  standin::NotificationServer server({"actions"}, bus.address());
  ASSERT_TRUE(server.own());
  EXPECT_EQ(notifier.permission(), true);
  notifier.notify_waiting(request("s", "r", true));
  EXPECT_TRUE(traytest::pump_until([&] { return server.notifications().size() == 1; }));
  server.release();
  EXPECT_EQ(notifier.permission(), false);
}

// No session bus at all: registration fails, the slot stays empty, requests are skipped with the
// debug line, and the permission is unknown.
TEST(NotifyWithoutBus, RegistrationFailsAndRequestsAreSkipped) {
  traytest::LogCapture log;
  const std::string saved = g_getenv("DBUS_SESSION_BUS_ADDRESS") ? g_getenv("DBUS_SESSION_BUS_ADDRESS") : "";
  g_setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (test_home() / "no-bus").string()).c_str(), TRUE);
  traytest::TrayApp app;
  notify::Notifier notifier;
  notifier.init(app);
  g_setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), TRUE);
  EXPECT_FALSE(notifier.ready());
  EXPECT_TRUE(log.contains("notify: register failed (notifications unavailable): "));
  EXPECT_TRUE(notifier.notify_waiting(request("s", "r", true, "Approve <deploy>?")).is_null());
  EXPECT_TRUE(log.contains("notify: manager not initialized; skipping 'Approve <deploy>?'"));
  EXPECT_TRUE(notifier.permission().is_null());
}

TEST_F(NotifyOnBus, ASecondInitKeepsTheFirstManager) {
  notifier_.init(app_);
  EXPECT_TRUE(log_.contains("notify: init called more than once"));
  const Json shown = send(request("s-1", "r-1", true));
  server_->invoke(shown["id"], "approve");
  ASSERT_TRUE(wait_for_event(notify::kActionEvent));
  traytest::pump_for(50ms);
  EXPECT_EQ(app_.payloads(notify::kActionEvent).size(), 1u) << "one response, from the one manager";
}

// An answerable question: a server with inline replies gets the "inline-reply" action and the
// placeholder hint, and what the user typed comes back as notification://reply; one without gets
// only the click that opens, and a stray NotificationReplied is dropped.
TEST(NotifyReply, TheTextFieldWhereTheServerHasOne) {
  struct Case {
    std::vector<std::string> capabilities;
    Json actions;
    bool replies;
  } cases[] = {
      {{"actions", "body", "inline-reply"}, Json::array({"default", "Open", "inline-reply", "Send"}), true},
      {{"actions", "body"}, kNoButtons, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.replies);
    traytest::PrivateBus bus;
    standin::NotificationServer server(c.capabilities, bus.address());
    ASSERT_TRUE(server.own());
    traytest::TrayApp app;
    app.set_visible(false);
    notify::Notifier notifier;
    notifier.init(app);
    Request question{"Which region for staging?", "Pick one", "", "in_question", false, true, notify::Kind::Question};
    notifier.notify_waiting(question);
    ASSERT_TRUE(traytest::pump_until([&] { return server.notifications().size() == 1; }));
    const Json shown = server.notifications()[0];
    EXPECT_EQ(shown["actions"], c.actions);
    EXPECT_EQ(shown["hints"].contains("x-kde-reply-placeholder-text"), c.replies) << shown["hints"].dump();
    server.reply(shown["id"], "eu-west-1 — «ok»");
    if (c.replies) {
      ASSERT_TRUE(traytest::pump_until([&] { return !app.payloads(notify::kReplyEvent).empty(); }));
      EXPECT_EQ(app.payloads(notify::kReplyEvent)[0],
                (Json{{"sessionId", ""}, {"requestId", "in_question"}, {"text", "eu-west-1 — «ok»"}}));
    } else {
      traytest::pump_for(200ms);
      EXPECT_TRUE(app.events().empty()) << app.events().front().name;
    }
    EXPECT_EQ(app.shows(), 0) << "sending an answer leaves the window where it was";
  }
}

// With details off (the settings file says so), the server receives nothing of the request.
TEST_F(NotifyOnBus, WithoutDetailsTheServerGetsNoneOfTheRequestsWords) {
  const Request secret{"Wants to run Bash", "cat /home/sam/.ssh/id_rsa", "s-9", "r-9", true, false, notify::Kind::Permission};
  const size_t before = server_->notifications().size();
  notifier_.notify_waiting(secret, false);
  ASSERT_TRUE(traytest::pump_until([&] { return server_->notifications().size() > before; }));
  const std::string everything = server_->notifications().back().dump();
  for (const char* word : {"Bash", "id_rsa", ".ssh", "/home"}) EXPECT_EQ(everything.find(word), std::string::npos) << word;
  EXPECT_EQ(server_->notifications().back()["actions"], kButtons);
}

TEST(NotifyCommands, ArgumentsAndWhereTheyRun) {
  const auto commands = tarvel::notify_commands();
  ASSERT_EQ(commands.size(), 2u);
  const auto& waiting = commands[0];
  const auto& permission = commands[1];
  EXPECT_EQ(waiting.name, "notify_waiting");
  EXPECT_EQ(waiting.run_on, shell::RunOn::Receiver);
  EXPECT_EQ(permission.name, "notification_permission");
  EXPECT_EQ(permission.run_on, shell::RunOn::Worker);

  const Json ok = {{"title", "t"}, {"body", "b"}, {"sessionId", "s"}, {"requestId", nullptr}, {"actionable", true}};
  EXPECT_TRUE(shell::check_args(waiting, ok));
  Json without_request = ok;
  without_request.erase("requestId");
  EXPECT_TRUE(shell::check_args(waiting, without_request));
  for (const char* key : {"title", "body", "sessionId", "actionable"}) {
    Json missing = ok;
    missing.erase(key);
    const auto checked = shell::check_args(waiting, missing);
    ASSERT_FALSE(checked) << key;
    EXPECT_NE(checked.error().find(std::string("`") + key + "`"), std::string::npos) << checked.error();
  }
  Json wrong = ok;
  wrong["actionable"] = "yes";
  EXPECT_FALSE(shell::check_args(waiting, wrong));
  wrong = ok;
  wrong["requestId"] = 7;
  EXPECT_FALSE(shell::check_args(waiting, wrong));
  wrong = ok;
  wrong["answerable"] = "yes";
  EXPECT_FALSE(shell::check_args(waiting, wrong));
  Json odd_kind = ok;
  odd_kind["kind"] = "gossip";
  ASSERT_TRUE(shell::check_args(waiting, odd_kind));
  traytest::TrayApp kinds_app;
  EXPECT_FALSE(waiting.run(kinds_app, odd_kind));

  // The program's notifier is not initialised in this process: null, with the debug line.
  traytest::LogCapture log;
  traytest::TrayApp app;
  EXPECT_EQ(waiting.run(app, ok), shell::CommandResult(nullptr));
  EXPECT_TRUE(log.contains("notify: manager not initialized; skipping 't'"));
  EXPECT_EQ(permission.run(app, Json::object()), shell::CommandResult(nullptr));
}

}  // namespace
