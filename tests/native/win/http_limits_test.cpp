// WinHTTP's own time limits (shell/win32/http_limits.h): a server that goes silent fails the
// transfer once nothing has come for the idle limit, however long the whole answer takes. The
// client's behaviour on both backends is in tests/native/shell/http_client_test.cpp.
#include <gtest/gtest.h>

#include <chrono>

#include "../shell/http_calls.h"
#include "../shell/http_server.h"
#include "shell/http.h"
#include "shorter_http_limits.h"

using shell::HttpClient;
using testsupport::Exchange;
using testsupport::HttpServer;
using testsupport::ServedRequest;
using namespace std::chrono_literals;
using namespace testsupport::http_calls;

TEST(HttpClient, AStalledServerTimesOutAtTheIdleLimit) {
  HttpServer server;
  auto& never = server.gate("never");
  server.on("/silent", [&](const ServedRequest&, Exchange&) { never.wait(); });
  server.on("/stops", [&](const ServedRequest&, Exchange& e) {
    e.send(testsupport::open_ended_head("text/plain"));
    e.send("first");
    never.wait();
  });
  // Pieces 400 ms apart: longer than the limit in all, never silent for as long.
  server.on("/trickle", [&](const ServedRequest&, Exchange& e) {
    e.send(testsupport::open_ended_head("text/plain"));
    for (int i = 0; i < 4; ++i) {
      if (i) never.wait(400ms);
      e.send(std::to_string(i));
    }
  });
  Limits shorter({30s, 1000ms});
  HttpClient client;
  const std::string timed_out = "Operation timed out: nothing received for 1000 milliseconds";

  const auto started = Clock::now();
  auto silent = client.start({"GET", server.url("/silent"), {}, std::nullopt});
  ASSERT_TRUE(silent);
  auto head = head_of(client, *silent);
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error(), timed_out);
  const auto waited = Clock::now() - started;
  EXPECT_GE(waited, 900ms);
  EXPECT_LT(waited, 10s);

  auto stops = client.start({"GET", server.url("/stops"), {}, std::nullopt});
  ASSERT_TRUE(stops);
  ASSERT_TRUE(head_of(client, *stops));
  auto first = next_chunk(client, *stops);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->data, "first");
  EXPECT_EQ(next_chunk(client, *stops).error(), timed_out);

  auto trickle = client.start({"GET", server.url("/trickle"), {}, std::nullopt});
  ASSERT_TRUE(trickle);
  EXPECT_EQ(body_of(client, *trickle), "0123");
}
