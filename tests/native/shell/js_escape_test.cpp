#include <gtest/gtest.h>

#include "os/support.h"
#include "shell/event_queue.h"
#include "shell/js_escape.h"

#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

using shell::js_string_literal;

TEST(JsStringLiteral, EscapesEverythingThatCouldBreakOutOrMisparse) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"line\nbreak\r\ttab", R"("line\nbreak\r\ttab")"},
      {std::string("nul\0end", 7), R"("nul\u0000end")"},
      {"\x1b[31m\x7f", R"("\u001b[31m\u007f")"},
      {"</script><!--", R"("\u003c/script>\u003c!--")"},
      {"sep\xe2\x80\xa8para\xe2\x80\xa9", R"("sep\u2028para\u2029")"},
      {"h\xc3\xa9llo \xe2\x9c\x93 \xf0\x9f\x98\x80", "\"h\xc3\xa9llo \xe2\x9c\x93 \xf0\x9f\x98\x80\""},
      {"bad \xff byte", R"("bad \ufffd byte")"},
      {"cut \xe2\x9c", R"("cut \ufffd\ufffd")"},
      {"overlong \xc0\xaf", R"("overlong \ufffd\ufffd")"},
      {"surrogate \xed\xa0\x80", R"("surrogate \ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(js_string_literal(c.in), c.out) << c.in;
}

TEST(EventQueue, SchedulesOneDrainPerBatchAndKeepsOrder) {
  shell::EventQueue q;
  EXPECT_TRUE(q.push("a://x", "1"));
  EXPECT_FALSE(q.push("a://x", "2"));
  EXPECT_FALSE(q.push("b://y", "\"s\""));
  const auto batch = q.take();
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_EQ(batch[0].literal, R"([\"a://x\",1])");
  EXPECT_EQ(batch[2].name, "b://y");
  EXPECT_TRUE(q.push("a://x", "3"));  // a new batch schedules again
  q.unschedule();
  EXPECT_TRUE(q.push("a://x", "4"));
  EXPECT_EQ(q.take().size(), 2u);
}

TEST(EventQueue, DeliveredAsTheValueAPairIsJsonAsItIs) {
  shell::EventQueue q(shell::DeliveryForm::json_value);
  q.push("a\"</script>", R"({"z":1,"a":"\u00e9"})");
  q.push("b://y", "\"s\"");
  const auto batch = q.take();
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[0].literal, R"(["a\"</script>",{"z":1,"a":"\u00e9"}])");
  EXPECT_EQ(shell::delivery_script("f", batch, shell::DeliveryForm::json_value),
            R"(f([["a\"</script>",{"z":1,"a":"\u00e9"}],["b://y","s"]]);)");
}

TEST(EventQueue, KeepsTheNewestWhenNothingIsTaken) {
  shell::EventQueue q(shell::DeliveryForm::json_string, 3);
  for (int i = 0; i < 5; ++i) q.push("e", std::to_string(i));
  const auto batch = q.take();
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_EQ(batch.front().literal, R"([\"e\",2])");
  EXPECT_EQ(q.dropped(), 2u);
}

// Events of any size wait while the page is away, but not without bound: the queue keeps the
// newest that fit in its bytes as well as its count, and says once that it drops.
TEST(EventQueue, BoundedByBytesTooAndSaysOnceThatItDrops) {
  testsupport::log_for_tests();
  const auto count = [](const std::string& text, const std::string& part) {
    size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  };
  const std::string megabyte(1u << 20, 'x');
  shell::EventQueue q;  // as the window shell makes it
  testsupport::StderrCapture log;
  for (int i = 0; i < 100; ++i) q.push("runner://event", "\"" + std::to_string(i) + megabyte + "\"");
  auto batch = q.take();
  size_t bytes = 0;
  for (const auto& e : batch) bytes += e.name.size() + e.literal.size();
  EXPECT_LE(bytes, size_t{64} << 20) << batch.size() << " events held";
  ASSERT_FALSE(batch.empty());
  EXPECT_TRUE(batch.back().literal.starts_with(R"([\"runner://event\",\"99x)")) << "the newest stays";
  EXPECT_EQ(q.dropped(), 100 - batch.size());
  const std::string dropping = "WARN  shell] the page is not taking events: dropping the oldest";
  EXPECT_EQ(count(log.text(), dropping), 1u) << log.text().substr(0, 2000);

  // Each stretch without the page is told once.
  shell::EventQueue small(shell::DeliveryForm::json_string, 1000, 120);
  for (int i = 0; i < 20; ++i) small.push("e", std::string(30, 'a' + i));
  batch = small.take();
  ASSERT_EQ(batch.size(), 3u) << "three events of 39 bytes (name and escaped pair) fit in 120";
  EXPECT_EQ(batch.front().literal, R"([\"e\",)" + std::string(30, 'a' + 17) + "]");
  EXPECT_EQ(count(log.text(), dropping), 2u) << log.text().substr(0, 2000);
  small.push("e", std::string(500, 'z'));  // bigger than the bound alone: kept, being the newest
  EXPECT_EQ(small.take().size(), 1u);
  EXPECT_EQ(count(log.text(), dropping), 2u) << "nothing was dropped";
  for (int i = 0; i < 5; ++i) small.push("e", std::string(40, 'b'));
  EXPECT_EQ(small.dropped(), 17u + 3u);
  EXPECT_EQ(count(log.text(), dropping), 3u) << log.text().substr(0, 2000);
}

// The script of a batch: one call with the JSON text of [[name, payload], …] as a string literal.
std::vector<shell::QueuedEvent> batch_of(std::initializer_list<std::pair<std::string, std::string>> events) {
  shell::EventQueue q;
  for (const auto& [name, payload] : events) q.push(name, payload);
  return q.take();
}

TEST(EventQueue, DeliveryScriptIsOneCallWithTheBatchAsJsonText) {
  const auto batch = batch_of({{"enroll://callback", "\"tarvel://enroll?x=\\\"1\\\"\""}, {"n\"ame", "{\"k\":[1,2]}"}});
  EXPECT_EQ(shell::delivery_script("deliver", batch),
            R"(deliver("[[\"enroll://callback\",\"tarvel://enroll?x=\\\"1\\\"\"],[\"n\\\"ame\",{\"k\":[1,2]}]]");)");
}

TEST(EventQueue, PreSerialisedPayloadKeepsItsKeyOrder) {
  const auto script = shell::delivery_script("d", batch_of({{"runner://status", R"({"state":"exited","pid":null,"code":0})"}}));
  EXPECT_NE(script.find(R"(\"state\":\"exited\",\"pid\":null,\"code\":0)"), std::string::npos) << script;
}

// Escaped when pushed, piece by piece: the same text as the whole batch escaped at once, for any
// text, invalid UTF-8 and the characters a script must not see raw included.
TEST(EventQueue, PiecesEscapedApartMakeTheLiteralOfTheWhole) {
  const std::vector<std::pair<std::string, std::string>> events = {
      {"runner://event", R"({"chunk":"a \"quoted\" <b> \\ line\n\t"})"},
      {"x\x01y", "\"caf\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80\""},
      {"cut", "\"\xe2\x9c\""},
      {"e", ""},
  };
  shell::EventQueue q;
  std::string whole = "[";
  for (const auto& [name, payload] : events) {
    q.push(name, payload);
    if (whole.size() > 1) whole += ',';
    whole += "[" + nlohmann::json(name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "," + payload + "]";
  }
  whole += "]";
  EXPECT_EQ(shell::delivery_script("f", q.take()), "f(" + js_string_literal(whole) + ");");
}

// Batches follow the page: smaller after a slow one, larger after a quick full one, within bounds.
TEST(BatchPacer, FollowsHowFastThePageRunsBatches) {
  shell::BatchPacer pacer;
  const size_t first = pacer.next();
  pacer.answered(first / 2, 10000);
  EXPECT_EQ(pacer.next(), first) << "a batch that was not full says nothing of a backlog";
  pacer.answered(first, shell::BatchPacer::kSlowMicros - 1);  // neither quick nor slow
  EXPECT_EQ(pacer.next(), first);
  for (int i = 0; i < 40; ++i) pacer.answered(pacer.next(), 10000);
  EXPECT_EQ(pacer.next(), shell::BatchPacer::kMost);
  pacer.answered(pacer.next(), shell::BatchPacer::kSlowMicros + 1);
  EXPECT_LT(pacer.next(), shell::BatchPacer::kMost);
  for (int i = 0; i < 40; ++i) pacer.answered(pacer.next(), 200000);
  EXPECT_EQ(pacer.next(), shell::BatchPacer::kFewest);
}
