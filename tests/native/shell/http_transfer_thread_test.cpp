// The Linux client's one transfer thread (libcurl's multi loop): idle while nothing is in flight,
// and at once awake for a request that comes.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "../os/support.h"
#include "http_calls.h"
#include "http_server.h"
#include "shell/http.h"

using shell::HttpClient;
using testsupport::Exchange;
using testsupport::HttpServer;
using testsupport::ServedRequest;
using namespace std::chrono_literals;
using namespace testsupport::http_calls;

namespace {

std::string get(HttpClient& client, const std::string& url) {
  auto id = client.start({"GET", url, {}, std::nullopt});
  if (!id) return id.error();
  auto body = body_of(client, *id);
  client.close(*id);
  return body ? *body : body.error();
}

}  // namespace

TEST(HttpClient, TheTransferThreadSleepsWhileNothingIsInFlight) {
  HttpServer server;
  server.on("/echo", [](const ServedRequest& r, Exchange& e) { e.send(testsupport::response(200, "OK", {}, r.method)); });
  HttpClient client;
  EXPECT_EQ(get(client, server.url("/echo")), "GET");
  const auto before = testsupport::wakeups_of("http-transfers");
  ASSERT_TRUE(before) << "no transfer thread";
  std::this_thread::sleep_for(2500ms);  // the span over which wakeups are counted
  EXPECT_LE(*testsupport::wakeups_of("http-transfers") - *before, 1u) << "woken with nothing to do";
  const auto asked = Clock::now();
  EXPECT_EQ(get(client, server.url("/echo")), "GET");
  EXPECT_LT(Clock::now() - asked, 500ms) << "the request waited for the thread";
}
