#include <gtest/gtest.h>

#include "shell/event_queue.h"
#include "shell/js_escape.h"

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
  EXPECT_EQ(batch[0].payload_json, "1");
  EXPECT_EQ(batch[2].name, "b://y");
  EXPECT_TRUE(q.push("a://x", "3"));  // a new batch schedules again
  q.unschedule();
  EXPECT_TRUE(q.push("a://x", "4"));
  EXPECT_EQ(q.take().size(), 2u);
}

TEST(EventQueue, KeepsTheNewestWhenNothingIsTaken) {
  shell::EventQueue q(3);
  for (int i = 0; i < 5; ++i) q.push("e", std::to_string(i));
  const auto batch = q.take();
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_EQ(batch.front().payload_json, "2");
  EXPECT_EQ(q.dropped(), 2u);
}

TEST(EventQueue, DeliveryScriptIsOneCallWithTheBatchAsJsonText) {
  const auto script = shell::delivery_script("deliver", {{"enroll://callback", "\"tarvel://enroll?x=\\\"1\\\"\""},
                                                         {"n\"ame", "{\"k\":[1,2]}"}});
  EXPECT_EQ(script,
            R"(deliver("[[\"enroll://callback\",\"tarvel://enroll?x=\\\"1\\\"\"],[\"n\\\"ame\",{\"k\":[1,2]}]]");)");
}

TEST(EventQueue, PreSerialisedPayloadKeepsItsKeyOrder) {
  const auto script = shell::delivery_script("d", {{"runner://status", R"({"state":"exited","pid":null,"code":0})"}});
  EXPECT_NE(script.find(R"(\"state\":\"exited\",\"pid\":null,\"code\":0)"), std::string::npos) << script;
}
