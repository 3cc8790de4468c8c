// The transfer state both HTTP backends share, driven directly: races and orderings that a
// client against a real server reaches only by chance.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <thread>

#include "shell/http_transfer.h"

using shell::HttpChunk;
using shell::HttpHead;
using shell::HttpTransfer;
using namespace std::chrono_literals;

namespace {

using Delivery = HttpTransfer::Delivery;
using ChunkResult = std::expected<HttpChunk, std::string>;

template <typename T>
std::string error_of(const std::expected<T, std::string>& r) {
  return r ? std::string() : r.error();
}

// Counts what the transfer asks of its backend.
struct Counted : HttpTransfer {
  using HttpTransfer::HttpTransfer;
  std::atomic<int> stops{0};
  std::atomic<int> resumes{0};

 protected:
  void stop() override { ++stops; }
  void resume() override { ++resumes; }
};

// A read whose answer can be waited for, and which counts how often it was answered.
struct PendingRead {
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::promise<ChunkResult>> answer = std::make_shared<std::promise<ChunkResult>>();
  std::future<ChunkResult> future = answer->get_future();

  explicit PendingRead(HttpTransfer& t) {
    t.read([calls = calls, answer = answer](ChunkResult r) {
      if (++*calls == 1) answer->set_value(std::move(r));
    });
  }
  bool answered() { return future.wait_for(0s) == std::future_status::ready; }
  ChunkResult get() {
    if (future.wait_for(5s) != std::future_status::ready) return std::unexpected(std::string("never answered"));
    return future.get();
  }
};

}  // namespace

// The page cancels while the backend hands pieces on and ends the body: every read is answered
// exactly once, the body read is a prefix of what was sent, and after the cancel nothing more is
// taken or buffered.
TEST(HttpTransfer, ACancelRacingPiecesAndTheEndAnswersEveryReadOnce) {
  std::mt19937 random(7);
  for (int round = 0; round < 300; ++round) {
    Counted t(6);  // small: the buffer fills and the backend waits for room too
    const int pieces = static_cast<int>(random() % 12);
    const int cancel_after = static_cast<int>(random() % 8);
    std::string sent;
    for (int i = 0; i < pieces; ++i) sent += "p" + std::to_string(i) + ";";
    ASSERT_TRUE(t.publish_head(HttpHead{200, "OK", "http://127.0.0.1/", {}}));
    std::thread backend([&] {
      for (int i = 0; i < pieces; ++i) {
        const std::string piece = "p" + std::to_string(i) + ";";
        Delivery d = t.deliver(piece);
        while (d == Delivery::full && t.wait_for_room()) d = t.deliver(piece);
        if (d != Delivery::taken) return;
      }
      t.finish(std::nullopt);
    });
    std::string body;
    std::vector<PendingRead> reads;
    bool ended = false;
    for (int i = 0; !ended; ++i) {
      reads.emplace_back(t);
      if (i == cancel_after) t.cancel();
      auto r = reads.back().get();
      ASSERT_NE(error_of(r), "never answered") << "round " << round << ", read " << i;
      if (!r) {
        EXPECT_EQ(r.error(), shell::kHttpCancelled) << "round " << round;
        ended = true;
      } else if (r->done) {
        EXPECT_EQ(body, sent) << "round " << round << ": the end comes after the whole body";
        ended = true;
      } else {
        body += r->data;
      }
    }
    t.cancel();
    backend.join();
    EXPECT_TRUE(sent.starts_with(body)) << "round " << round << ": " << body;
    for (auto& r : reads) EXPECT_EQ(*r.calls, 1) << "round " << round;
    EXPECT_EQ(t.buffered(), 0u);
    EXPECT_EQ(t.deliver("late"), Delivery::cancelled);
    EXPECT_LE(t.stops.load(), 1) << "stopped once at most, however often cancelled";
  }
}

// Past the limit a piece is refused (curl offers it again) or the backend waits for room
// (WinHTTP reads no further); a read that brings the buffer under the limit lets it go on, once.
TEST(HttpTransfer, AFullBufferHoldsTheBackendUntilAReadMakesRoom) {
  Counted t(8);
  ASSERT_TRUE(t.publish_head(HttpHead{200, "OK", "http://127.0.0.1/", {}}));
  EXPECT_EQ(t.deliver("12345"), Delivery::taken);
  EXPECT_EQ(t.deliver("6789"), Delivery::taken);
  EXPECT_EQ(t.buffered(), 9u);
  EXPECT_EQ(t.deliver("abc"), Delivery::full);
  EXPECT_EQ(t.deliver("abc"), Delivery::full);
  EXPECT_EQ(t.buffered(), 9u) << "a refused piece is not kept";

  auto waiting = std::async(std::launch::async, [&] { return t.wait_for_room(); });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout) << "no room while the page reads nothing";
  EXPECT_EQ(t.resumes, 0);

  PendingRead first(t);
  auto r = first.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->data, "123456789");
  EXPECT_EQ(t.resumes, 1);
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(waiting.get());

  // Nothing buffered: the next piece goes to the waiting read, whatever the limit.
  PendingRead second(t);
  EXPECT_FALSE(second.answered());
  EXPECT_EQ(t.deliver(std::string(20, 'x')), Delivery::taken);
  EXPECT_EQ(second.get()->data, std::string(20, 'x'));
  EXPECT_EQ(t.resumes, 1) << "resumed only after a refusal";

  // A cancel lets a waiting backend go too, and tells it to stop.
  EXPECT_EQ(t.deliver(std::string(8, 'y')), Delivery::taken);
  auto stopped = std::async(std::launch::async, [&] { return t.wait_for_room(); });
  EXPECT_EQ(stopped.wait_for(100ms), std::future_status::timeout);
  t.cancel();
  ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(stopped.get());
  EXPECT_EQ(t.stops, 1);
}

// How a transfer ends, as the page sees it afterwards: buffered pieces first, then the end or the
// error; a head that never came fails with why.
TEST(HttpTransfer, TheEndOrTheErrorComesAfterTheBufferedBody) {
  const struct {
    const char* what;
    bool head;
    std::optional<std::string> error;
    std::string head_error;  // empty: the head is there
    std::string last;        // the read after the body: empty for done, else the error
  } cases[] = {
      {"complete", true, std::nullopt, "", ""},
      {"broken off", true, "Recv failure: Connection reset by peer", "", "Recv failure: Connection reset by peer"},
      {"no head, no error", false, std::nullopt, "the server sent no response", "the server sent no response"},
      {"no head, an error", false, "Could not resolve host: x", "Could not resolve host: x", "Could not resolve host: x"},
  };
  for (const auto& c : cases) {
    HttpTransfer t(1 << 20);
    std::optional<std::expected<HttpHead, std::string>> early;
    t.head([&](auto r) { early = std::move(r); });
    if (c.head) {
      t.publish_head(HttpHead{200, "OK", "http://127.0.0.1/", {}});
      t.deliver("ab");
      t.deliver("cd");
    }
    t.finish(c.error);
    EXPECT_FALSE(t.running()) << c.what;
    ASSERT_TRUE(early) << c.what << ": a waiting head is answered by the end";
    std::expected<HttpHead, std::string> late = std::unexpected(std::string("not called"));
    t.head([&](auto r) { late = std::move(r); });
    for (const auto& h : {*early, late}) {
      if (c.head_error.empty()) EXPECT_TRUE(h) << c.what;
      else EXPECT_EQ(error_of(h), c.head_error) << c.what;
    }
    if (c.head) {
      auto body = PendingRead(t).get();
      ASSERT_TRUE(body) << c.what;
      EXPECT_EQ(body->data, "abcd") << c.what;
    }
    auto last = PendingRead(t).get();
    if (c.last.empty()) EXPECT_TRUE(last && last->done) << c.what;
    else EXPECT_EQ(error_of(last), c.last) << c.what;
  }
}

// When the client goes, what waits is dropped without a call (its owner is gone) and the
// transfer is stopped.
TEST(HttpTransfer, AbandoningCallsNoOneBack) {
  Counted t(1 << 20);
  bool called = false;
  t.head([&](auto) { called = true; });
  t.read([&](auto) { called = true; });
  t.abandon();
  EXPECT_FALSE(called);
  EXPECT_EQ(t.stops, 1);
  EXPECT_FALSE(t.publish_head(HttpHead{200, "OK", "", {}}));
  EXPECT_EQ(t.deliver("x"), Delivery::cancelled);
  t.finish(std::nullopt);
  EXPECT_FALSE(called);
}
