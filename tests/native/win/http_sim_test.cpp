// The page's HTTP client on Windows against the local simulator (tools/sim), as the page uses it:
// REST and GraphQL with the page's headers, event streams read while they stream, a time limit
// on an answer held back, and redirects. The simulator checks every request as the server would,
// so a header or body that arrives other than as sent is refused. scripts/windows-tests.sh starts
// one and passes its address in TARVEL_SIM_URL.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <functional>

#include "../shell/http_calls.h"
#include "../shell/http_server.h"
#include "shell/http.h"
#include "shorter_http_limits.h"

using shell::HeaderList;
using shell::HttpClient;
using shell::HttpHead;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using namespace testsupport::http_calls;

namespace {

struct Answer {
  HttpHead head;
  std::string body;
  Json json() const { return Json::parse(body, nullptr, false); }
};

class HttpClientAgainstTheSimulator : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* url = std::getenv("TARVEL_SIM_URL");
    if (!url || !*url) GTEST_SKIP() << "TARVEL_SIM_URL is not set: no simulator to test against (scripts/windows-tests.sh starts one)";
    sim_ = url;
    auto token = call("POST", "/__sim/tokens", {{"content-type", "application/json"}}, R"({"userId":"u_me"})");
    ASSERT_TRUE(token) << token.error();
    ASSERT_EQ(token->head.status, 200) << token->body;
    token_ = token->json().value("chatToken", "");
    ASSERT_FALSE(token_.empty()) << token->body;
  }

  std::string url(const std::string& path) const { return sim_ + path; }
  std::string bearer() const { return "Bearer " + token_; }
  // The page's headers on a JSON call.
  HeaderList json_headers() const { return {{"authorization", bearer()}, {"content-type", "application/json"}}; }

  // One whole call: its head and the body read to the end.
  std::expected<Answer, std::string> call(const std::string& method, const std::string& path, HeaderList headers,
                                          std::optional<std::string> body = std::nullopt) {
    auto id = client_.start({method, path.starts_with("http") ? path : url(path), std::move(headers), std::move(body)});
    if (!id) return std::unexpected(id.error());
    auto head = head_of(client_, *id);
    if (!head) {
      client_.close(*id);
      return std::unexpected(head.error());
    }
    auto text = body_of(client_, *id);
    client_.close(*id);
    if (!text) return std::unexpected(text.error());
    return Answer{*head, *text};
  }

  // Reads the open stream `id` until `text` has come; what was read is added to `seen`.
  bool read_until(uint64_t id, const std::string& text, std::string& seen, int& pieces) {
    while (seen.find(text) == std::string::npos) {
      auto chunk = next_chunk(client_, id);
      if (!chunk || chunk->done) {
        ADD_FAILURE() << "the stream ended before " << text << ": " << (chunk ? "done" : chunk.error()) << "\n" << seen;
        return false;
      }
      seen += chunk->data;
      ++pieces;
    }
    return true;
  }

  std::string sim_;
  std::string token_;
  HttpClient client_;
};

}  // namespace

TEST_F(HttpClientAgainstTheSimulator, RestCallsWithThePagesHeaders) {
  auto list = call("GET", "/api/sessions", {{"authorization", bearer()}});
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->head.status, 200) << list->body;
  EXPECT_EQ(header(list->head, "content-type"), "application/json; charset=utf-8");
  const auto sessions = list->json()["sessions"];
  ASSERT_TRUE(sessions.is_array()) << list->body;
  EXPECT_TRUE(std::any_of(sessions.begin(), sessions.end(), [](const Json& s) { return s.value("id", "") == "s_live"; }))
      << list->body;

  // The token is what lets the call in: without it the server says why not.
  auto refused = call("GET", "/api/sessions", {});
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(refused->head.status, 401);
  EXPECT_EQ(refused->json().value("error", ""), R"(missing authorization header (expected "Bearer <token>"))");

  // A JSON body arrives as sent: the server refuses any other content type or unknown field.
  const std::string text = "from WinHTTP: \"quoted\", ünïcode";
  auto sent = call("POST", "/api/sessions/s_live/input", json_headers(), Json{{"text", text}}.dump());
  ASSERT_TRUE(sent) << sent.error();
  ASSERT_EQ(sent->head.status, 200) << sent->body;
  EXPECT_EQ(sent->json(), (Json{{"ok", true}}));
  auto received = call("GET", "/__sim/received?kind=input", {});
  ASSERT_TRUE(received) << received.error();
  const auto inputs = received->json()["received"];
  ASSERT_TRUE(inputs.is_array() && !inputs.empty()) << received->body;
  EXPECT_EQ(inputs.back().value("text", ""), text) << received->body;
}

TEST_F(HttpClientAgainstTheSimulator, GraphQlQueriesWithAndWithoutVariables) {
  const struct {
    const char* what;
    Json body;
    std::function<void(const Json&)> check;
  } cases[] = {
      {"runners", {{"query", "query { runners { id sessionDefaults { model effort permissionMode } } }"}, {"variables", Json::object()}},
       [](const Json& data) {
         const auto& runners = data["runners"];
         ASSERT_TRUE(runners.is_array());
         EXPECT_TRUE(std::any_of(runners.begin(), runners.end(), [](const Json& r) { return r.value("id", "") == "r_build"; }));
       }},
      {"conversationMeta",
       {{"query", "query($ids: [ID!]!) { conversationMeta(ids: $ids) { id title archivedAt } }"},
        {"variables", {{"ids", {"s_live"}}}}},
       [](const Json& data) {
         ASSERT_EQ(data["conversationMeta"].size(), 1u);
         EXPECT_EQ(data["conversationMeta"][0].value("id", ""), "s_live");
         EXPECT_EQ(data["conversationMeta"][0].value("title", ""), "Flaky upload test");
       }},
  };
  for (const auto& c : cases) {
    auto answer = call("POST", "/graphql", json_headers(), c.body.dump());
    ASSERT_TRUE(answer) << c.what << ": " << answer.error();
    ASSERT_EQ(answer->head.status, 200) << c.what << ": " << answer->body;
    const auto json = answer->json();
    EXPECT_FALSE(json.contains("errors")) << c.what << ": " << answer->body;
    SCOPED_TRACE(c.what);
    c.check(json["data"]);
  }
}

// A session's event stream stays open: what the server sends while it is open is read before it
// ends. Under Wine a piece of a chunked body is handed on once the next chunk begins; the
// simulator's keep-alive comments (every 250 ms as the script starts it) bring that next chunk.
TEST_F(HttpClientAgainstTheSimulator, ASessionStreamIsReadWhileItStreams) {
  auto id = client_.start({"GET", url("/api/sessions/s_live/stream?afterSeq=0"),
                           {{"authorization", bearer()}, {"accept", "text/event-stream"}}, std::nullopt});
  ASSERT_TRUE(id) << id.error();
  auto head = head_of(client_, *id);
  ASSERT_TRUE(head) << head.error();
  ASSERT_EQ(head->status, 200);
  EXPECT_EQ(header(*head, "content-type"), "text/event-stream; charset=utf-8");
  std::string seen;
  int pieces = 0;
  ASSERT_TRUE(read_until(*id, "event: open", seen, pieces));
  ASSERT_TRUE(read_until(*id, "Fix the flaky upload test", seen, pieces)) << "the backlog";

  // An event that happens now, while the stream is open, arrives on it.
  const std::string marker = "streamed-" + std::to_string(GetTickCount64());
  const Json inject = {{"sessionId", "s_live"}, {"events", {{{"type", "agent:text"}, {"payload", {{"text", marker}}}}}}};
  auto injected = call("POST", "/__sim/inject", {{"content-type", "application/json"}}, inject.dump());
  ASSERT_TRUE(injected) << injected.error();
  ASSERT_EQ(injected->head.status, 200) << injected->body;
  const int before = pieces;
  ASSERT_TRUE(read_until(*id, marker, seen, pieces));
  EXPECT_GT(pieces, before);

  client_.cancel(*id);
  EXPECT_EQ(next_chunk(client_, *id).error(), "request cancelled");
  client_.close(*id);
}

TEST_F(HttpClientAgainstTheSimulator, AChatReplyArrivesInPiecesUntilDone) {
  auto id = client_.start({"POST", url("/api/chat/stream"),
                           {{"authorization", bearer()}, {"content-type", "application/json"}, {"accept", "text/event-stream"}},
                           R"({"message":"hello from Windows","history":[]})"});
  ASSERT_TRUE(id) << id.error();
  auto head = head_of(client_, *id);
  ASSERT_TRUE(head) << head.error();
  ASSERT_EQ(head->status, 200);
  std::string seen;
  int pieces = 0;
  ASSERT_TRUE(read_until(*id, "event: done", seen, pieces));
  auto rest = body_of(client_, *id);
  ASSERT_TRUE(rest) << rest.error();
  seen += *rest;
  // Three words at a time, 60 ms apart: more than one piece before the end.
  EXPECT_GE(pieces, 2) << seen;
  EXPECT_NE(seen.find("event: delta"), std::string::npos) << seen;
  EXPECT_NE(seen.find(R"(data: {"text":"Simulated answer to: hello from Windows"})"), std::string::npos) << seen;
  client_.close(*id);
}

// The simulator's assistant answers a message asking it to take its time only after 40 s, with
// nothing sent before, not even the head: the client's silence limit ends the wait.
TEST_F(HttpClientAgainstTheSimulator, AnAnswerHeldBackEndsAtTheSilenceLimit) {
  Limits shorter({30s, 1000ms});
  HttpClient client;
  const auto started = std::chrono::steady_clock::now();
  auto id = client.start({"POST", url("/api/chat/stream"),
                          {{"authorization", bearer()}, {"content-type", "application/json"}, {"accept", "text/event-stream"}},
                          R"({"message":"please take your time","history":[]})"});
  ASSERT_TRUE(id) << id.error();
  auto head = head_of(client, *id);
  ASSERT_FALSE(head) << "answered with " << head->status;
  EXPECT_EQ(head.error(), "Operation timed out: nothing received for 1000 milliseconds");
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, 900ms);
  EXPECT_LT(waited, 10s) << "well before the answer";
  EXPECT_EQ(next_chunk(client, *id).error(), head.error());
}

TEST_F(HttpClientAgainstTheSimulator, RedirectsKeepThePagesHeadersToItsOriginAndNeverLeaveScope) {
  testsupport::HttpServer elsewhere("127.0.0.2");  // this machine, but not an address in scope
  const std::string port = sim_.substr(sim_.rfind(':') + 1);
  const std::string localhost = "http://localhost:" + port;
  const struct {
    const char* what;
    std::string to;
    long status;          // 0: refused
    std::string landed;   // the head's URL
  } cases[] = {
      {"same origin: the token goes along", "/api/sessions", 200, url("/api/sessions")},
      {"another origin: the token stays behind", localhost + "/api/sessions", 401, localhost + "/api/sessions"},
      {"plain HTTP to another address of this machine", elsewhere.url("/x"), 0, ""},
      {"plain HTTP elsewhere", "http://example.com/", 0, ""},
  };
  for (const auto& c : cases) {
    auto answer = call("GET", "/__sim/redirect?to=" + encoded(c.to), {{"authorization", bearer()}});
    if (c.status == 0) {
      ASSERT_FALSE(answer) << c.what;
      EXPECT_EQ(answer.error(), "URL not allowed: " + c.to) << c.what;
      continue;
    }
    ASSERT_TRUE(answer) << c.what << ": " << answer.error();
    EXPECT_EQ(answer->head.status, c.status) << c.what << ": " << answer->body;
    EXPECT_EQ(answer->head.url, c.landed) << c.what;
  }
  EXPECT_EQ(elsewhere.connections(), 0) << "a refused target is never connected to";
}
