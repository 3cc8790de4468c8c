// The page's HTTP client, on either backend (libcurl on Linux, WinHTTP on Windows), against a real
// server in this process: what the page sends arrives, what the server answers comes back as it
// is sent, redirects are followed only where the page may go, and a transfer can be held, capped
// and cancelled. Where Wine's WinHTTP cannot behave as Windows does, the case says so.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <regex>
#include <thread>

#include "http_calls.h"
#include "http_server.h"
#include "shell/http.h"
#include "shell/http_scope.h"

using shell::HeaderList;
using shell::HttpChunk;
using shell::HttpClient;
using shell::HttpHead;
using shell::HttpRequest;
using testsupport::Exchange;
using testsupport::HttpServer;
using testsupport::ServedRequest;
using namespace std::chrono_literals;
using namespace testsupport::http_calls;

namespace {

// /status?code=N&reason=TEXT&body=TEXT, with two X-Multi headers and a mixed-case one.
void serve_status(HttpServer& server) {
  // `code` and `reason` are required, since `at` throws without them; a missing `body` becomes an
  // empty one.
  server.on("/status", [](const ServedRequest& r, Exchange& e) {
    const auto body = r.query.count("body") ? r.query.at("body") : "";
    e.send(testsupport::response(std::stoi(r.query.at("code")), r.query.at("reason"),
                                 {{"X-Multi", "a"}, {"X-Multi", "b"}, {"Content-Type", "text/plain"}}, body));
  });
}

// /echo answers 200 with the request's method as its body; the request itself is kept by the server.
void serve_echo(HttpServer& server) {
  // With the method as the body, a caller can tell from the answer alone which method arrived,
  // which the redirect cases use.
  server.on("/echo", [](const ServedRequest& r, Exchange& e) {
    e.send(testsupport::response(200, "OK", {{"x-echo", "yes"}}, r.method));
  });
}

// /redirect?code=N&to=URL
void serve_redirect(HttpServer& server) {
  // Location goes out exactly as given, so a relative target reaches the client still relative.
  server.on("/redirect", [](const ServedRequest& r, Exchange& e) {
    e.send(testsupport::response(std::stoi(r.query.at("code")), "Moved", {{"Location", r.query.at("to")}}));
  });
}

}  // namespace

// Hosts such as localhost.example.com and 127.0.0.1.nip.io merely begin like the local names, so a
// prefix comparison would wrongly admit them. The upper-case entries require scheme and host to be
// matched without regard to case.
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
    if (!c.allowed) {
      // The message repeats the URL as it was given, so the empty URL yields the bare prefix.
      EXPECT_EQ(r.error(), std::string("URL not allowed: ") + c.url);
    }
  }
}

TEST(HttpScope, HeadersWithLineBreaksAreRefused) {
  EXPECT_TRUE(shell::check_header("Authorization", "Bearer abc"));
  EXPECT_TRUE(shell::check_header("X-Empty", ""));
  EXPECT_EQ(shell::check_header("X-A", "v\r\nInjected: 1").error(), "invalid header value for X-A");
  EXPECT_FALSE(shell::check_header("X-A", "v\nw"));
  // The explicit length keeps the NUL inside the value; built from the literal alone, the string
  // would end after "v" and be a valid value.
  EXPECT_FALSE(shell::check_header("X-A", std::string("v\0w", 3)));
  EXPECT_EQ(shell::check_header("Bad Name", "v").error(), "invalid header name: Bad Name");
  EXPECT_FALSE(shell::check_header("X:Y", "v"));
  EXPECT_FALSE(shell::check_header("", "v"));
  EXPECT_TRUE(shell::valid_method("PATCH"));
  // A method carrying a space and a line break could write a request line of its own.
  EXPECT_FALSE(shell::valid_method("GET /x HTTP/1.1\r\n"));
}

// For X-HTTP-Method-Override the value decides: "GET, TRACE" is refused while "PATCH" passes.
// X-Hosted shows that Host is matched as a whole name and not as a prefix, and content-length that
// case does not matter.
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
    // error() may be read only when there is no value, so a header wrongly let through fails the
    // check above and skips this one.
    if (!c.allowed && !ok) {
      EXPECT_EQ(ok.error(), std::string("header not allowed: ") + c.name);
    }
  }
}

TEST(HttpClient, AResponseComesBackWithStatusHeadersAndBody) {
  HttpServer server;
  serve_status(server);
  HttpClient client;
  const struct {
    int code;
    const char* reason;
    const char* body;
  } cases[] = {{200, "OK", "hello"}, {201, "Created", ""}, {404, "Not Found", "no such thing"},
               {418, "I'm a teapot", "short and stout"}, {503, "Service Unavailable", "later"}};
  for (const auto& c : cases) {
    const std::string url =
        server.url("/status?code=" + std::to_string(c.code) + "&reason=" + encoded(c.reason) + "&body=" + encoded(c.body));
    auto id = client.start({"GET", url, {}, std::nullopt});
    ASSERT_TRUE(id) << id.error();
    auto head = head_of(client, *id);
    ASSERT_TRUE(head) << c.code << ": " << head.error();
    EXPECT_EQ(head->status, c.code);
    EXPECT_EQ(head->status_text, c.reason);
    EXPECT_EQ(head->url, url);
    EXPECT_EQ(header(*head, "Content-Type"), "text/plain") << "names as the server wrote them";
    // Adding the two counts leaves the order of the repeated headers open.
    EXPECT_EQ(std::count(head->headers.begin(), head->headers.end(), std::pair<std::string, std::string>{"X-Multi", "a"}) +
                  std::count(head->headers.begin(), head->headers.end(), std::pair<std::string, std::string>{"X-Multi", "b"}),
              2)
        << "a repeated header comes back as often as it was sent";
    EXPECT_EQ(body_of(client, *id), c.body);
    client.close(*id);
  }
  // Each round closed its own request, so nothing may remain counted here.
  EXPECT_EQ(client.open_requests(), 0u);

  // A HEAD request ends with its head, whatever Content-Length says.
  auto head_only = client.start({"HEAD", server.url("/status?code=200&reason=OK&body=abc"), {}, std::nullopt});
  ASSERT_TRUE(head_only);
  ASSERT_TRUE(head_of(client, *head_only));
  // The very first read has to report the end; a client waiting for body bytes would run into
  // next_chunk's 20 s limit instead.
  auto end = next_chunk(client, *head_only);
  ASSERT_TRUE(end) << end.error();
  EXPECT_TRUE(end->done);
  EXPECT_EQ(end->data, "");
}

TEST(HttpClient, TheMethodHeadersAndBodyArriveAsThePageGaveThem) {
  HttpServer server;
  serve_echo(server);
  HttpClient client;
  // The explicit length of 4 keeps the leading NUL. Together with a 0xff byte and a line break, it
  // makes a body that any handling as text or as a C string would change.
  const std::string binary = std::string("{\"a\":1,\"bin\":\"") + std::string("\x00\xff\r\n", 4) + "\"}";
  const HeaderList headers = {
      {"Content-Type", "application/json"}, {"X-Token", "t1"}, {"Authorization", "Bearer s"}, {"X-Empty", ""}};
  // PUT has a body that is present but empty, while DELETE, GET and OPTIONS have none. The two
  // differ on the wire, as the content-length check below shows.
  const struct {
    const char* method;
    std::optional<std::string> body;
  } cases[] = {{"POST", binary}, {"PUT", std::string()}, {"PATCH", std::string(300'000, 'p')},
               {"DELETE", std::nullopt}, {"GET", std::nullopt}, {"OPTIONS", std::nullopt}};
  for (const auto& c : cases) {
    // The server's record of requests grows through the loop, so each round compares with the
    // count it started from.
    const auto before = server.requests().size();
    auto id = client.start({c.method, server.url("/echo?x=1"), headers, c.body});
    ASSERT_TRUE(id) << c.method << ": " << id.error();
    auto head = head_of(client, *id);
    ASSERT_TRUE(head) << c.method << ": " << head.error();
    EXPECT_EQ(header(*head, "x-echo"), "yes");
    EXPECT_EQ(body_of(client, *id), c.method);
    client.close(*id);

    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), before + 1) << c.method;
    // `seen` is a copy of the server's record, so this reference stays valid whatever the server
    // adds later.
    const ServedRequest& r = seen.back();
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, "/echo?x=1");
    EXPECT_EQ(r.body, c.body.value_or(""));
    EXPECT_EQ(r.header("content-type"), "application/json") << c.method;
    EXPECT_EQ(r.header("x-token"), "t1");
    EXPECT_EQ(r.header("authorization"), "Bearer s");
    // Comparing the optional with "" also demands that the header is there: an absent one is not
    // equal to an empty string.
    EXPECT_EQ(r.header("x-empty"), "") << "a header with an empty value is sent, as on Linux";
    // For the empty PUT body this expects "0"; without a body, nothing is claimed about the
    // header.
    if (c.body) {
      EXPECT_EQ(r.header("content-length"), std::to_string(c.body->size())) << c.method;
    }
    EXPECT_EQ(r.header("host"), "127.0.0.1:" + std::to_string(server.port()));
    // Nothing the page did not ask for: no 100-continue round trip, no cookies.
    EXPECT_FALSE(r.header("expect")) << c.method;
#ifdef _WIN32
    // No compressed answers: WinHTTP decodes no Brotli, and under Wine nothing at all.
    EXPECT_FALSE(r.header("accept-encoding")) << c.method;
#else
    // libcurl asks for the encodings it decodes, and the page reads the decoded bytes.
    EXPECT_NE(r.header("accept-encoding").value_or("").find("gzip"), std::string::npos) << c.method;
#endif
    EXPECT_FALSE(r.header("cookie")) << c.method;
  }
}

TEST(HttpClient, RefusedRequestsNeverConnect) {
  HttpServer server;
  serve_echo(server);
  HttpClient client;
  // The ftp URL and the /echo ones point at the listening server, so a client that connected
  // before checking would show up in connections() below.
  const std::string port = std::to_string(server.port());
  const struct {
    HttpRequest request;
    std::string error;
  } cases[] = {
      {{"GET", "ftp://127.0.0.1:" + port + "/", {}, std::nullopt}, "URL not allowed: ftp://127.0.0.1:" + port + "/"},
      {{"GET", "http://example.com/", {}, std::nullopt}, "URL not allowed: http://example.com/"},
      {{"GET", "file:///etc/passwd", {}, std::nullopt}, "URL not allowed: file:///etc/passwd"},
      {{"GET", "http://127.0.0.2:" + port + "/", {}, std::nullopt}, "URL not allowed: http://127.0.0.2:" + port + "/"},
      {{"GET", server.url("/echo"), {{"X-A", "1\r\nX-B: 2"}}, std::nullopt}, "invalid header value for X-A"},
      {{"GET", server.url("/echo"), {{"Accept-Encoding", "gzip"}}, std::nullopt}, "header not allowed: Accept-Encoding"},
      {{"GET", server.url("/echo"), {{"Cookie", "a=b"}}, std::nullopt}, "header not allowed: Cookie"},
      {{"G ET", server.url("/echo"), {}, std::nullopt}, "invalid method: G ET"},
      {{"GET", server.url("/echo"), {}, std::string("body")}, "a GET request cannot have a body"},
  };
  for (const auto& c : cases) {
    auto id = client.start(c.request);
    ASSERT_FALSE(id) << c.request.url;
    EXPECT_EQ(id.error(), c.error);
  }
  // A refused start must leave no entry behind, although none of these requests was closed.
  EXPECT_EQ(client.open_requests(), 0u);
  EXPECT_EQ(server.connections(), 0);

  // The optionals are compared right after the calls with no waiting, so for an unknown id the
  // callback has to run before head or read returns. A callback that never ran would leave them
  // empty and fail the comparison.
  std::optional<std::string> head_error, read_error;
  client.head(999, [&](auto h) { head_error = h ? "" : h.error(); });
  client.read(999, [&](auto c) { read_error = c ? "" : c.error(); });
  EXPECT_EQ(head_error, "unknown request");
  EXPECT_EQ(read_error, "unknown request");
}

// An event stream's pieces reach the page while the server still holds back the next, however the
// body is framed. Wine's WinHTTP hands on a chunk of a chunked body only once the next chunk's
// size line is in (its ReadData reads ahead to it); Windows does not wait.
TEST(HttpClient, ABodyArrivesPieceByPieceAsItIsSent) {
  HttpServer server;
  const std::string first = "data: event 0\n\n";
  const std::string second = "data: event 1\n\n";
  const struct {
    const char* framing;
    std::function<void(Exchange&, const std::string&)> head;
    std::function<void(Exchange&, const std::string&)> piece;
    std::function<void(Exchange&)> end;
  } cases[] = {
      {"chunked", [](Exchange& e, const std::string&) { e.send(testsupport::chunked_head("text/event-stream")); },
       [](Exchange& e, const std::string& p) { e.send_chunk(p); }, [](Exchange& e) { e.send_chunk(""); }},
      {"content-length",
       [&](Exchange& e, const std::string&) {
         // Each piece is 15 bytes, so the head announces 30. The client can tell the end by
         // counting, which is why this framing needs no closing step.
         e.send("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: " +
                std::to_string(first.size() + second.size()) + "\r\nConnection: close\r\n\r\n");
       },
       [](Exchange& e, const std::string& p) { e.send(p); }, [](Exchange&) {}},
      {"until closed", [](Exchange& e, const std::string&) { e.send(testsupport::open_ended_head("text/event-stream")); },
       [](Exchange& e, const std::string& p) { e.send(p); }, [](Exchange&) {}},
  };
  HttpClient client;
  for (const auto& c : cases) {
    // Named after the framing, so that a round waits on its own gate and not on one an earlier
    // round has opened.
    auto& go_on = server.gate(c.framing);
    server.on("/stream", [&](const ServedRequest&, Exchange& e) {
      // Waiting between the two pieces means that whatever the client reads before go_on opens can
      // only come from the first.
      c.head(e, "");
      c.piece(e, first);
      go_on.wait();
      c.piece(e, second);
      c.end(e);
    });
    auto id = client.start({"GET", server.url("/stream"), {}, std::nullopt});
    ASSERT_TRUE(id);
    auto head = head_of(client, *id);
    ASSERT_TRUE(head) << c.framing << ": " << head.error();
    EXPECT_EQ(header(*head, "Content-Type"), "text/event-stream");
    // A future rather than a blocking read: under Wine the chunked case completes only after the
    // gate opens further down, and waiting here would hold up that opening.
    auto early = read_later(client, *id);
    const bool held_by_wine = under_wine() && std::string(c.framing) == "chunked";
    if (!held_by_wine) {
      ASSERT_EQ(early.wait_for(10s), std::future_status::ready) << c.framing << ": the first piece did not come";
      auto piece = early.get();
      ASSERT_TRUE(piece) << piece.error();
      EXPECT_EQ(piece->data, first) << c.framing << ": the first piece, while the server holds the rest";
      // This second read stays pending on purpose. Its timeout shows that nothing more has come,
      // and the same future then receives the next piece once the gate is open.
      early = read_later(client, *id);
      EXPECT_EQ(early.wait_for(300ms), std::future_status::timeout) << c.framing << ": nothing more was sent yet";
    }
    go_on.open();
    std::string rest;
    ASSERT_EQ(early.wait_for(10s), std::future_status::ready) << c.framing;
    auto piece = early.get();
    ASSERT_TRUE(piece) << c.framing << ": " << piece.error();
    // Starts with the read that was pending when the gate opened. Normally that yields the second
    // piece; where Wine held the first back, `rest` collects both, 30 bytes together.
    rest += piece->data;
    auto remaining = body_of(client, *id);
    ASSERT_TRUE(remaining) << c.framing << ": " << remaining.error();
    rest += *remaining;
    EXPECT_EQ(rest, held_by_wine ? first + second : second) << c.framing;
    client.close(*id);
  }
}

TEST(HttpClient, RedirectsAreFollowedOnlyWhereThePageMayGo) {
  HttpServer server;
  HttpServer elsewhere("127.0.0.2");  // this machine, but not an address in scope
  serve_echo(server);
  serve_redirect(server);
  serve_status(server);
  HttpClient client;
  // The same server under another host name. The differing host makes it another origin, while its
  // requests still land in the one record checked below.
  const std::string localhost = "http://localhost:" + std::to_string(server.port());
  const HeaderList headers = {{"X-Token", "t1"}, {"Authorization", "Bearer secret"}, {"Content-Type", "application/json"}};
  const struct {
    const char* what;
    std::string method;
    int code;
    std::string to;
    std::string landed;  // the head's URL; empty: refused
    std::string method_after;
    bool headers_kept;
  } cases[] = {
      {"302 GET, same origin", "GET", 302, "/echo", server.url("/echo"), "GET", true},
      {"302 GET, relative", "GET", 302, "echo?y=2", server.url("/echo?y=2"), "GET", true},
      {"302 GET, another origin", "GET", 302, localhost + "/echo", localhost + "/echo", "GET", false},
      {"303 PUT", "PUT", 303, "/echo", server.url("/echo"), "GET", true},
      {"302 POST", "POST", 302, "/echo", server.url("/echo"), "GET", true},
      {"307 PUT", "PUT", 307, "/echo", server.url("/echo"), "PUT", true},
      {"308 POST, another origin", "POST", 308, localhost + "/echo", localhost + "/echo", "POST", false},
      {"302 to a refused address", "GET", 302, elsewhere.url("/x"), "", "", false},
      {"301 to plain HTTP elsewhere", "GET", 301, "http://example.com/", "", "", false},
  };
  for (const auto& c : cases) {
    std::optional<std::string> body;
    if (c.method != "GET") body = "{\"a\":1}";
    const auto before = server.requests().size();
    // Encoding `to` keeps its own query apart from this one: "echo?y=2" is sent as echo%3Fy%3D2.
    // As a relative target it replaces the last path segment, so from /redirect it leads to
    // /echo?y=2.
    auto id = client.start({c.method, server.url("/redirect?code=" + std::to_string(c.code) + "&to=" + encoded(c.to)),
                            headers, body});
    ASSERT_TRUE(id) << c.what << ": " << id.error();
    auto head = head_of(client, *id);
    // An empty `landed` marks a refusal, and the checks after this block would not apply to it.
    if (c.landed.empty()) {
      ASSERT_FALSE(head) << c.what;
      // The error names the full target, so a relative one would be completed first; both refused
      // cases here are already absolute.
      const std::string target = c.to.starts_with("http") ? c.to : server.url(c.to);
      EXPECT_EQ(head.error(), "URL not allowed: " + target) << c.what;
      // The failure sticks to the request: a read reports the same text as the head did.
      EXPECT_EQ(next_chunk(client, *id).error(), head.error());
      EXPECT_EQ(server.requests().size(), before + 1) << c.what << ": only the redirect itself";
      client.close(*id);
      continue;
    }
    ASSERT_TRUE(head) << c.what << ": " << head.error();
    EXPECT_EQ(head->status, 200) << c.what;
    EXPECT_EQ(head->url, c.landed) << c.what;
    // /echo answers with the method it saw, so the body confirms the method after the redirect.
    EXPECT_EQ(body_of(client, *id), c.method_after) << c.what;
    client.close(*id);
    const auto seen = server.requests();
    // One request for the redirect and one for its target.
    ASSERT_EQ(seen.size(), before + 2) << c.what;
    const auto& followed = seen.back();
    EXPECT_EQ(followed.method, c.method_after) << c.what;
    EXPECT_EQ(followed.header("x-token").has_value(), c.headers_kept) << c.what;
    EXPECT_EQ(followed.header("authorization").has_value(), c.headers_kept) << c.what;
    // When PUT or POST turns into GET, the body goes and Content-Type with it, while X-Token stays
    // on the same origin. The 308 to another origin is the reverse: the method and the body
    // remain, but the page's headers, Content-Type included, are dropped.
    const bool turned_to_get = c.method != c.method_after;
    EXPECT_EQ(followed.header("content-type").has_value(), c.headers_kept && !turned_to_get) << c.what;
    EXPECT_EQ(followed.body, turned_to_get ? "" : body.value_or("")) << c.what;
  }
  EXPECT_EQ(elsewhere.connections(), 0) << "a refused target is never connected to";
}

TEST(HttpClient, AfterTwentyRedirectsTheNextOneIsTheAnswer) {
  HttpServer server;
  // Every hop points to the next number, so the chain has no end and only the client's own limit
  // can stop it.
  server.on("/hop", [&](const ServedRequest& r, Exchange& e) {
    const int n = std::stoi(r.query.at("n"));
    e.send(testsupport::response(302, "Found", {{"Location", "/hop?n=" + std::to_string(n + 1)}}));
  });
  HttpClient client;
  auto id = client.start({"GET", server.url("/hop?n=0"), {}, std::nullopt});
  ASSERT_TRUE(id);
  auto head = head_of(client, *id);
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(head->status, 302);
  EXPECT_EQ(head->url, server.url("/hop?n=20"));
  EXPECT_EQ(header(*head, "Location"), "/hop?n=21");
  // The first request, n=0, plus twenty followed redirects make 21, the last being n=20. Its
  // redirect to n=21 is handed to the page as an ordinary 302 rather than as an error.
  EXPECT_EQ(server.requests().size(), 21u);
}

TEST(HttpClient, AClosedPortFailsAtOnceWithWhatHappened) {
  int port = 0;
  {
    [[maybe_unused]] testsupport::Sockets sockets;  // Winsock started for the listener
    // Listening and closing straight away gives a port that was free a moment ago, so a connection
    // to it should be refused.
    testsupport::close_socket(testsupport::listen_on("127.0.0.1", port));
  }
  HttpClient client;
  const auto started = Clock::now();
  auto id = client.start({"GET", "http://127.0.0.1:" + std::to_string(port) + "/", {}, std::nullopt});
  // Starting succeeds even though nothing listens: the failed connection is reported through the
  // head.
  ASSERT_TRUE(id);
  auto head = head_of(client, *id);
  ASSERT_FALSE(head);
  // libcurl's text, the time since the attempt began included; WinHTTP's failure is phrased the same.
  const std::regex refused("Failed to connect to 127\\.0\\.0\\.1 port " + std::to_string(port) +
                           " after [0-9]+ ms: Couldn't connect to server");
  EXPECT_TRUE(std::regex_match(head.error(), refused)) << head.error();
  EXPECT_LT(Clock::now() - started, 10s) << "well before the 30 s connect limit";
  EXPECT_EQ(next_chunk(client, *id).error(), head.error());
}


// Cancelling fails what waits at once. Windows then drops the connection at once; under Wine a
// receive already blocked returns only when the server next sends, and the connection goes then.
TEST(HttpClient, CancelUnblocksAWaitingReadAndClosesTheConnection) {
  HttpServer server;
  // Set from the server's handler once it knows whether the client closed the connection, and read
  // by the test at the end.
  std::promise<bool> closed;
  auto& more = server.gate("more");
  server.on("/stream", [&](const ServedRequest&, Exchange& e) {
    e.send(testsupport::open_ended_head("text/event-stream"));
    e.send("data: event 0\n\n");
    // Under Wine another event has to be sent after the cancel so that the blocked receive returns
    // and the connection can go.
    if (under_wine()) {
      more.wait();
      e.send("data: event 1\n\n");
    }
    closed.set_value(e.client_closes(20s));
  });
  HttpClient client;
  auto id = client.start({"GET", server.url("/stream"), {}, std::nullopt});
  ASSERT_TRUE(id);
  // The body is read without asking for the head first, so the head is still unread when the
  // request is cancelled; the check on it further down depends on this.
  auto first = next_chunk(client, *id);
  ASSERT_TRUE(first) << first.error();
  auto waiting = read_later(client, *id);
  // Makes sure the read is really waiting before the cancel, or the test would not show a blocked
  // read being released.
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
  const auto cancelled_at = Clock::now();
  std::thread([&] { client.cancel(*id); }).join();  // from another thread than the page's
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiting.get().error(), "request cancelled");
  EXPECT_LT(Clock::now() - cancelled_at, 2s);
  // A read begun after the cancel must fail as well, not wait for data that will not come.
  EXPECT_EQ(next_chunk(client, *id).error(), "request cancelled");
  auto head = head_of(client, *id);
  ASSERT_TRUE(head) << "the head that came stays readable, as on Linux: " << head.error();
  EXPECT_EQ(head->status, 200);
  more.open();
  // The handler may have set the value already; the promise keeps it, so taking the future this
  // late loses nothing.
  auto gone = closed.get_future();
  ASSERT_EQ(gone.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(gone.get()) << "the server still holds the connection";
  // Cancelling ends the transfer but the request remains known, as the reads above show; closing
  // it brings the count to zero.
  client.close(*id);
  EXPECT_EQ(client.open_requests(), 0u);

  // A head still awaited is cancelled too.
  auto& never = server.gate("never");
  // The test does not open this gate, so the awaited head can end only through the cancel.
  server.on("/silent", [&](const ServedRequest&, Exchange&) { never.wait(); });
  auto silent = client.start({"GET", server.url("/silent"), {}, std::nullopt});
  ASSERT_TRUE(silent);
  // The second request on record is /silent, after /stream. Waiting for it ensures that the cancel
  // meets a request whose head is due, not one still connecting.
  ASSERT_TRUE(eventually([&] { return server.requests().size() == 2; }));
  // Written out instead of using head_of, which would block this thread before it could cancel.
  auto p = std::make_shared<std::promise<std::expected<HttpHead, std::string>>>();
  auto awaited = p->get_future();
  client.head(*silent, [p](auto h) { p->set_value(std::move(h)); });
  client.cancel(*silent);
  ASSERT_EQ(awaited.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(awaited.get().error(), "request cancelled");
}

TEST(HttpClient, UnreadBodyStaysBoundedAndTheTransferResumesOnRead) {
  HttpServer server;
  const size_t total = 32u * 1024 * 1024;
  // Atomic because the server's handler adds to it while the test reads it.
  std::atomic<size_t> written{0};
  server.on("/big", [&](const ServedRequest&, Exchange& e) {
    e.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(total) + "\r\nConnection: close\r\n\r\n");
    // 32 MiB goes out as 512 blocks of 64 KiB, and the loop also ends when a send fails.
    const std::string block(64 * 1024, 'x');
    while (written < total && e.send(block)) written += block.size();
  });
  const size_t limit = 256 * 1024;
  // The allowance for data that arrives in one receive just as the limit is reached: 256 KiB plus
  // 64 KiB, so at most 320 KiB may be held.
  const size_t one_read = 64 * 1024;
  HttpClient client(limit);
  auto id = client.start({"GET", server.url("/big"), {}, std::nullopt});
  ASSERT_TRUE(id);
  ASSERT_TRUE(head_of(client, *id));
  ASSERT_TRUE(eventually([&] { return client.buffered(*id) >= limit; })) << client.buffered(*id);
  // The page reads nothing for a while: the transfer holds and the server is made to wait.
  const auto until = Clock::now() + 1s;
  while (Clock::now() < until) {
    EXPECT_LE(client.buffered(*id), limit + one_read);
    std::this_thread::sleep_for(50ms);
  }
  // Socket buffers on both ends take in data beyond what the client holds, so the bound is a
  // generous 16 MiB rather than something close to the limit.
  EXPECT_LT(written.load(), total / 2) << "the server was never held back";
  size_t received = 0;
  while (true) {
    auto chunk = next_chunk(client, *id);
    ASSERT_TRUE(chunk) << chunk.error();
    if (chunk->done) break;
    received += chunk->data.size();
    // One read may hand over everything buffered, so a chunk has the same bound as the buffer.
    EXPECT_LE(chunk->data.size(), limit + one_read);
    EXPECT_LE(client.buffered(*id), limit + one_read);
  }
  EXPECT_EQ(received, total);
  // The handler counts a block only after its send returns, so the count can lag behind the
  // client's last read.
  EXPECT_TRUE(eventually([&] { return written.load() == total; }));
}

TEST(HttpClient, TransfersUnderWayAtOnceAreCapped) {
  HttpServer server;
  auto& never = server.gate("never");
  server.on("/stream", [&](const ServedRequest&, Exchange& e) {
    e.send(testsupport::open_ended_head("text/event-stream"));
    e.send("data: event 0\n\n");
    never.wait();
  });
  serve_echo(server);
  // Up to 1 MiB buffered for each request, and two transfers at a time.
  HttpClient client(1 << 20, 2);
  auto a = client.start({"GET", server.url("/stream"), {}, std::nullopt});
  auto b = client.start({"GET", server.url("/stream"), {}, std::nullopt});
  ASSERT_TRUE(a && b);
  // Both heads are in and both bodies are held open by the gate, so the two places are certainly
  // taken when the third request starts.
  ASSERT_TRUE(head_of(client, *a));
  ASSERT_TRUE(head_of(client, *b));
  auto refused = client.start({"GET", server.url("/echo"), {}, std::nullopt});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "too many requests at once");
  // The refused request is not counted.
  EXPECT_EQ(client.open_requests(), 2u);
  // A request that has ended, read or not, no longer counts.
  client.cancel(*a);
  // Nothing is waited for after the cancel, and `a` is not closed either, so its place has to be
  // free by the time cancel returns.
  auto next = client.start({"GET", server.url("/echo"), {}, std::nullopt});
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(body_of(client, *next), "GET");
  // `next` was read to its end but not closed. Only `b` is still under way, so this one takes the
  // second place.
  EXPECT_TRUE(client.start({"GET", server.url("/echo"), {}, std::nullopt})) << "the finished one does not count";
}
