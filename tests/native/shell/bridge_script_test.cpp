// The page's end of the bridge as the native side writes it, and the WebView2 transport's framing.
// Standard C++ and the shell's neutral headers only.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "shell/bridge_script.h"

namespace {

using nlohmann::json;
using shell::BridgeTransport;

TEST(BridgeScript, EveryPlaceholderIsReplacedWithItsValue) {
  const std::string key(64, 'a');
  for (const auto transport : {BridgeTransport::WebKit, BridgeTransport::WebView2}) {
    for (const bool automation : {false, true}) {
      const std::string script = shell::bridge_script(transport, automation, {"deep-link://new-url"}, key);
      EXPECT_EQ(script.find("__SHELL_"), std::string::npos);
      EXPECT_NE(script.find("const key = \"" + key + "\";"), std::string::npos);
      EXPECT_NE(script.find(std::string("const automation = ") + (automation ? "true" : "false") + ";"),
                std::string::npos);
      EXPECT_NE(script.find("const held = new Set([\"deep-link://new-url\"]);"), std::string::npos);
      EXPECT_NE(script.find(std::string("const transport = ") +
                            (transport == BridgeTransport::WebView2 ? "\"webview2\"" : "\"webkit\"") + ";"),
                std::string::npos);
      // Nothing before the top-frame check defines the key.
      EXPECT_LT(script.find("if (!top) return;"), script.find(key));
    }
  }
}

TEST(BridgeScript, ValuesAreJsonTextAndNotSearchedAgain) {
  const std::string script =
      shell::bridge_script(BridgeTransport::WebKit, false, {"__SHELL_KEY__", "a\"b</script>\u2028", "\xff"}, "k");
  EXPECT_NE(script.find(R"(const held = new Set(["__SHELL_KEY__","a\"b</script>\u2028","\ufffd"]);)"),
            std::string::npos)
      << script.substr(0, 1200);
  EXPECT_NE(script.find("const key = \"k\";"), std::string::npos);
}

TEST(BridgeScript, TheKeyIsFreshHex) {
  const std::string a = shell::bridge_key();
  const std::string b = shell::bridge_key();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

TEST(WebView2Transport, SplitsTheCallIdFromTheMessage) {
  const auto split = shell::split_call_id(R"(12 {"key":"k","call":{"cmd":"x"}})");
  ASSERT_TRUE(split);
  EXPECT_EQ(split->first, 12u);
  EXPECT_EQ(split->second, R"({"key":"k","call":{"cmd":"x"}})");
  const auto empty = shell::split_call_id("7 ");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->first, 7u);
  EXPECT_EQ(empty->second, "");
  const auto spaced = shell::split_call_id("3  two spaces");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->second, " two spaces");
  const auto largest = shell::split_call_id("18446744073709551615 x");
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->first, UINT64_MAX);

  for (const char* text : {"", " ", "12", "12{}", " 12 x", "x 12", "-1 x", "+1 x", "1.5 x", "0x1 x", "1\tx",
                           "18446744073709551616 x", "99999999999999999999999 x"}) {
    EXPECT_FALSE(shell::split_call_id(text)) << text;
  }
}

TEST(WebView2Transport, TheAnswerMessageNamesItsCall) {
  const json result = json::parse(shell::call_answer_message(5, std::string(R"({"b":1,"a":"é"})")));
  EXPECT_EQ(result, (json{{"id", 5}, {"result", R"({"b":1,"a":"é"})"}}));
  const json error = json::parse(shell::call_answer_message(6, std::unexpected(std::string("command `x` not found"))));
  EXPECT_EQ(error, (json{{"id", 6}, {"error", "command `x` not found"}}));
  // Text that is not UTF-8 cannot break the message.
  const json broken = json::parse(shell::call_answer_message(7, std::unexpected(std::string("bad \xff byte"))));
  EXPECT_EQ(broken["error"], "bad \xef\xbf\xbd byte");
  EXPECT_EQ(json::parse(shell::call_answer_message(UINT64_MAX, std::string("null")))["id"].get<std::uint64_t>(),
            UINT64_MAX);
}

}  // namespace
