#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "../os/support.h"
#include "fixture_server.h"
#include "shell/commands.h"
#include "shell/http.h"
#include "shell/http_scope.h"

using shell::HttpChunk;
using shell::HttpClient;
using shell::HttpHead;
using shell::HeaderList;
using shell::HttpRequest;
using shell::Json;
using namespace std::chrono_literals;

namespace {

std::expected<HttpHead, std::string> head_of(HttpClient& c, uint64_t id) {
  auto p = std::make_shared<std::promise<std::expected<HttpHead, std::string>>>();
  auto f = p->get_future();
  c.head(id, [p](auto r) { p->set_value(std::move(r)); });
  if (f.wait_for(10s) != std::future_status::ready) return std::unexpected(std::string("timed out"));
  return f.get();
}

std::expected<HttpChunk, std::string> next_chunk(HttpClient& c, uint64_t id, std::chrono::milliseconds wait = 10s) {
  auto p = std::make_shared<std::promise<std::expected<HttpChunk, std::string>>>();
  auto f = p->get_future();
  c.read(id, [p](auto r) { p->set_value(std::move(r)); });
  if (f.wait_for(wait) != std::future_status::ready) return std::unexpected(std::string("timed out"));
  return f.get();
}

std::string body_of(HttpClient& c, uint64_t id) {
  std::string body;
  while (true) {
    auto chunk = next_chunk(c, id);
    if (!chunk) throw std::runtime_error(chunk.error());
    if (chunk->done) return body;
    body += chunk->data;
  }
}

Json get_json(HttpClient& c, const std::string& url) {
  auto id = c.start({"GET", url, {}, std::nullopt});
  if (!id) throw std::runtime_error(id.error());
  auto json = Json::parse(body_of(c, *id));
  c.close(*id);
  return json;
}

}  // namespace

TEST(HttpScope, OnlyHttpsAnywhereAndPlainHttpToThisMachine) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://tarvel.example.com/api/sessions", true},
      {"https://10.0.0.5:8443/x", true},
      {"HTTPS://Example.com", true},
      {"http://localhost:3030/api", true},
      {"http://127.0.0.1:1/", true},
      {"http://LOCALHOST/", true},
      {"http://example.com/", false},
      {"http://localhost.example.com/", false},
      {"http://127.0.0.1.nip.io/", false},
      {"http://10.0.0.1/", false},
      {"http://[::1]:3030/", false},
      {"ftp://localhost/", false},
      {"file:///etc/passwd", false},
      {"ws://localhost/", false},
      {"javascript:alert(1)", false},
      {"localhost:3030", false},
      {"/api/sessions", false},
      {"", false},
  };
  for (const auto& c : cases) {
    const auto r = shell::check_http_url(c.url);
    EXPECT_EQ(r.has_value(), c.allowed) << c.url;
    if (!c.allowed) EXPECT_EQ(r.error(), std::string("URL not allowed: ") + c.url);
  }
}

TEST(HttpScope, HeadersWithLineBreaksAreRefused) {
  EXPECT_TRUE(shell::check_header("Authorization", "Bearer abc"));
  EXPECT_TRUE(shell::check_header("X-Empty", ""));
  EXPECT_EQ(shell::check_header("X-A", "v\r\nInjected: 1").error(), "invalid header value for X-A");
  EXPECT_FALSE(shell::check_header("X-A", "v\nw"));
  EXPECT_FALSE(shell::check_header("X-A", std::string("v\0w", 3)));
  EXPECT_EQ(shell::check_header("Bad Name", "v").error(), "invalid header name: Bad Name");
  EXPECT_FALSE(shell::check_header("X:Y", "v"));
  EXPECT_FALSE(shell::check_header("", "v"));
  EXPECT_TRUE(shell::valid_method("PATCH"));
  EXPECT_FALSE(shell::valid_method("GET /x HTTP/1.1\r\n"));
}

TEST(HttpClient, RoundTripsMethodHeadersAndBody) {
  FixtureServer server;
  HttpClient client;
  const std::string body = std::string("{\"a\":1,\"bin\":\"") + std::string("\x00\xff", 2) + "\"}";
  auto id = client.start({"POST", server.url("/echo"), {{"Content-Type", "application/json"}, {"X-Token", "t1"}}, body});
  ASSERT_TRUE(id) << id.error();
  auto head = head_of(client, *id);
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->status_text, "OK");
  EXPECT_EQ(head->url, server.url("/echo"));
  bool echo_header = false;
  for (const auto& [n, v] : head->headers) echo_header = echo_header || (n == "x-echo" && v == "yes");
  EXPECT_TRUE(echo_header);
  const auto echo = Json::parse(body_of(client, *id));
  EXPECT_EQ(echo["method"], "POST");
  EXPECT_EQ(echo["headers"]["content-type"], "application/json");
  EXPECT_EQ(echo["headers"]["x-token"], "t1");
  EXPECT_FALSE(echo["headers"].contains("expect"));
  EXPECT_EQ(echo["size"], body.size());
  client.close(*id);
  EXPECT_EQ(client.open_requests(), 0u);

  auto del = client.start({"DELETE", server.url("/echo"), {}, std::nullopt});
  ASSERT_TRUE(del);
  EXPECT_EQ(Json::parse(body_of(client, *del))["method"], "DELETE");
}

// With nothing in flight the transfer thread sleeps until a request comes, and a request that
// comes is taken at once.
TEST(HttpClient, TheTransferThreadSleepsWhileNothingIsInFlight) {
  FixtureServer server;
  HttpClient client;
  EXPECT_EQ(get_json(client, server.url("/echo"))["method"], "GET");
  const auto before = testsupport::wakeups_of("http-transfers");
  ASSERT_TRUE(before) << "no transfer thread";
  std::this_thread::sleep_for(2500ms);
  EXPECT_LE(*testsupport::wakeups_of("http-transfers") - *before, 1u) << "woken with nothing to do";
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(get_json(client, server.url("/echo"))["method"], "GET");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 500ms) << "the request waited for the thread";
}

TEST(HttpClient, RefusedRequestsNeverConnect) {
  FixtureServer server;
  HttpClient client;
  const auto before = get_json(client, server.url("/log"))["requests"].get<int>();
  const HttpRequest refused[] = {
      {"GET", "ftp://127.0.0.1:" + std::to_string(server.port()) + "/", {}, std::nullopt},
      {"GET", "file:///etc/passwd", {}, std::nullopt},
      {"GET", server.url("/echo"), {{"X-A", "1\r\nX-B: 2"}}, std::nullopt},
      {"G ET", server.url("/echo"), {}, std::nullopt},
      {"GET", server.url("/echo"), {}, std::string("body")},
  };
  for (const auto& r : refused) EXPECT_FALSE(client.start(r)) << r.url;
  EXPECT_EQ(client.start({"GET", "http://example.com/", {}, std::nullopt}).error(), "URL not allowed: http://example.com/");
  EXPECT_EQ(get_json(client, server.url("/log"))["requests"].get<int>(), before + 1);  // only this /log call
}

TEST(HttpClient, RedirectOutOfScopeIsRefusedAndInScopeFollowed) {
  FixtureServer server;
  HttpClient client;
  auto ok = client.start({"GET", server.url("/redirect?to=/status%3Fcode%3D204"), {}, std::nullopt});
  ASSERT_TRUE(ok);
  auto head = head_of(client, *ok);
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(head->status, 204);
  EXPECT_EQ(head->url, server.url("/status?code=204"));

  auto bad = client.start({"GET", server.url("/redirect?to=http%3A%2F%2F10.255.255.1%2Fx"), {}, std::nullopt});
  ASSERT_TRUE(bad);
  auto refused = head_of(client, *bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "URL not allowed: http://10.255.255.1/x");
}

TEST(HttpScope, HeadersBrowsersKeepForThemselvesAreRefused) {
  const struct {
    const char* name;
    const char* value;
    bool allowed;
  } cases[] = {
      {"Content-Length", "5", false},  {"content-length", "5", false},      {"Host", "evil.example", false},
      {"Cookie", "a=b", false},        {"Origin", "https://x", false},      {"Referer", "https://x", false},
      {"Transfer-Encoding", "chunked", false}, {"Connection", "close", false}, {"Accept-Encoding", "gzip", false},
      {"Proxy-Authorization", "x", false}, {"Sec-Fetch-Site", "none", false}, {"X-HTTP-Method-Override", "GET, TRACE", false},
      {"X-HTTP-Method-Override", "PATCH", true}, {"Authorization", "Bearer t", true}, {"Content-Type", "application/json", true},
      {"Accept", "text/event-stream", true},    {"X-Hosted", "1", true},        {"Last-Event-ID", "7", true},
  };
  for (const auto& c : cases) {
    const auto ok = shell::check_header(c.name, c.value);
    EXPECT_EQ(ok.has_value(), c.allowed) << c.name << ": " << c.value;
    if (!c.allowed && !ok) EXPECT_EQ(ok.error(), std::string("header not allowed: ") + c.name);
  }
}

// A redirect's target outside the scope is refused before anything connects to it.
TEST(HttpClient, ARedirectOutOfScopeNeverConnects) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = inet_addr("127.0.0.2");  // this machine, but not an address in scope
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t size = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
  const std::string target = "http://127.0.0.2:" + std::to_string(ntohs(address.sin_port)) + "/x";

  FixtureServer server;
  HttpClient client;
  auto id = client.start({"GET", server.url("/redirect?to=" + target), {}, std::nullopt});
  ASSERT_TRUE(id);
  auto refused = head_of(client, *id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "URL not allowed: " + target);
  pollfd waiting{listener, POLLIN, 0};
  EXPECT_EQ(poll(&waiting, 1, 200), 0) << "something connected to " << target;
  close(listener);
}

// The page's headers go only to the origin it gave them for; a 303, and a 302 after a POST,
// go on as a GET without the body.
TEST(HttpClient, RedirectsKeepHeadersOnlyWithinTheOrigin) {
  FixtureServer server;
  HttpClient client;
  const std::string other_origin = "http://localhost:" + std::to_string(server.port());
  const HeaderList headers = {{"X-Token", "t1"}, {"Authorization", "Bearer secret"}, {"Content-Type", "application/json"}};
  const struct {
    const char* what;
    std::string method;
    std::string to;
    int code;
    bool headers_kept;
    std::string method_after;
  } cases[] = {
      {"same origin, 302 GET", "GET", "/echo", 302, true, "GET"},
      {"another origin, 302 GET", "GET", other_origin + "/echo", 302, false, "GET"},
      {"same origin, 307 PUT", "PUT", "/echo", 307, true, "PUT"},
      {"another origin, 308 PUT", "PUT", other_origin + "/echo", 308, false, "PUT"},
      {"same origin, 303 PUT", "PUT", "/echo", 303, true, "GET"},
      {"same origin, 302 POST", "POST", "/echo", 302, true, "GET"},
  };
  for (const auto& c : cases) {
    std::optional<std::string> body;
    if (c.method != "GET") body = "{\"a\":1}";
    const std::string url = server.url("/redirect?code=" + std::to_string(c.code) + "&to=" + c.to);
    auto id = client.start({c.method, url, headers, body});
    ASSERT_TRUE(id) << c.what << ": " << id.error();
    const auto echo = Json::parse(body_of(client, *id));
    client.close(*id);
    EXPECT_EQ(echo["method"], c.method_after) << c.what;
    EXPECT_EQ(echo["headers"].contains("x-token"), c.headers_kept) << c.what << ": " << echo.dump();
    EXPECT_EQ(echo["headers"].contains("authorization"), c.headers_kept) << c.what << ": " << echo.dump();
    const bool body_kept = c.method_after != "GET";
    EXPECT_EQ(echo["size"], body_kept ? body->size() : 0u) << c.what;
    const bool turned_to_get = c.method != c.method_after;
    EXPECT_EQ(echo["headers"].contains("content-type"), c.headers_kept && !turned_to_get) << c.what << ": " << echo.dump();
  }
}

TEST(HttpClient, TransfersUnderWayAtOnceAreCapped) {
  FixtureServer server;
  HttpClient client(1 << 20, 2);
  auto a = client.start({"GET", server.url("/stream?n=5"), {}, std::nullopt});
  auto b = client.start({"GET", server.url("/stream?n=5"), {}, std::nullopt});
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(head_of(client, *a));
  ASSERT_TRUE(head_of(client, *b));
  auto refused = client.start({"GET", server.url("/echo"), {}, std::nullopt});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "too many requests at once");
  EXPECT_EQ(client.open_requests(), 2u);
  // A request that has ended, read or not, no longer counts.
  client.cancel(*a);
  auto next = client.start({"GET", server.url("/echo"), {}, std::nullopt});
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(Json::parse(body_of(client, *next))["method"], "GET");
  EXPECT_TRUE(client.start({"GET", server.url("/echo"), {}, std::nullopt})) << "the finished one does not count";
}

TEST(HttpClient, StreamChunksArriveBeforeTheResponseEnds) {
  FixtureServer server;
  HttpClient client;
  auto id = client.start({"GET", server.url("/stream?n=3"), {}, std::nullopt});
  ASSERT_TRUE(id);
  ASSERT_TRUE(head_of(client, *id));
  auto first = next_chunk(client, *id);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->data, "data: event 0\n\n");
  // Nothing more until the server is told to go on: the read waits.
  auto pending = std::make_shared<std::promise<std::expected<HttpChunk, std::string>>>();
  auto second = pending->get_future();
  client.read(*id, [pending](auto r) { pending->set_value(std::move(r)); });
  EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout);
  get_json(client, server.url("/log"));  // keeps the server busy with something else meanwhile
  auto release = client.start({"GET", server.url("/release"), {}, std::nullopt});
  ASSERT_TRUE(release);
  ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(second.get()->data, "data: event 1\n\n");
}

TEST(HttpClient, CancellingAStreamClosesTheConnectionAndFailsTheWaitingRead) {
  FixtureServer server;
  HttpClient client;
  auto id = client.start({"GET", server.url("/stream?n=100"), {}, std::nullopt});
  ASSERT_TRUE(id);
  ASSERT_TRUE(next_chunk(client, *id));
  auto pending = std::make_shared<std::promise<std::expected<HttpChunk, std::string>>>();
  auto waiting = pending->get_future();
  client.read(*id, [pending](auto r) { pending->set_value(std::move(r)); });
  client.cancel(*id);
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiting.get().error(), "request cancelled");
  EXPECT_EQ(next_chunk(client, *id).error(), "request cancelled");
  Json log;
  for (int i = 0; i < 50; ++i) {
    log = get_json(client, server.url("/log"));
    if (log["streamClosed"] == 1) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(log["streamClosed"], 1);
  EXPECT_EQ(log["streamsOpen"], 0);
}

TEST(HttpClient, UnreadBodyStaysBoundedAndTheTransferResumesOnRead) {
  FixtureServer server;
  const size_t limit = 256 * 1024;
  HttpClient client(limit);
  auto id = client.start({"GET", server.url("/big?mb=32"), {}, std::nullopt});
  ASSERT_TRUE(id);
  ASSERT_TRUE(head_of(client, *id));
  std::this_thread::sleep_for(1s);  // the page reads nothing for a while
  EXPECT_LE(client.buffered(*id), limit + 64 * 1024);
  EXPECT_LT(get_json(client, server.url("/log"))["bigWritten"].get<double>(), 32.0 * 1024 * 1024);
  size_t total = 0;
  while (true) {
    auto chunk = next_chunk(client, *id);
    ASSERT_TRUE(chunk) << chunk.error();
    if (chunk->done) break;
    total += chunk->data.size();
    EXPECT_LE(chunk->data.size(), limit + 64 * 1024);
  }
  EXPECT_EQ(total, 32u * 1024 * 1024);
}

TEST(HttpClient, ConnectionFailureIsAnErrorText) {
  HttpClient client;
  auto id = client.start({"GET", "http://127.0.0.1:1/", {}, std::nullopt});
  ASSERT_TRUE(id);
  auto head = head_of(client, *id);
  ASSERT_FALSE(head);
  EXPECT_FALSE(head.error().empty());
  EXPECT_EQ(next_chunk(client, *id).error(), head.error());
}
