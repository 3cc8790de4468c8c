// The toast's XML and the activation arguments read back, on both platforms: what Windows hands
// back for the toast or one of its buttons gives the response with the user data as it was sent.
#include "shell/toast_content.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Kind = shell::NotificationResponse::Kind;

const std::vector<shell::NotificationCategory> kCategories = {
    {"tarvel.permission", {{"approve", "Approve"}, {"deny", "Deny"}}}};

// The values of every `name="…"` attribute in `xml`, in order, with the XML escapes undone, as
// an XML reader hands them over.
std::vector<std::string> attributes(const std::string& xml, const std::string& name) {
  std::vector<std::string> out;
  const std::string opening = " " + name + "=\"";
  for (size_t at = xml.find(opening); at != std::string::npos; at = xml.find(opening, at + 1)) {
    const size_t start = at + opening.size(), end = xml.find('"', start);
    std::string raw = xml.substr(start, end - start), value;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '&') {
        value += raw[i];
        continue;
      }
      const size_t semi = raw.find(';', i);
      const std::string entity = raw.substr(i, semi - i + 1);
      static const std::pair<const char*, char> kEntities[] = {
          {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
      bool known = false;
      for (const auto& [e, c] : kEntities) {
        if (entity == e) value += c, known = true;
      }
      EXPECT_TRUE(known) << entity;
      i = semi;
    }
    out.push_back(value);
  }
  return out;
}

// The text between `<text>` and `</text>`, in order, escapes left as they are.
std::vector<std::string> texts(const std::string& xml) {
  std::vector<std::string> out;
  for (size_t at = xml.find("<text>"); at != std::string::npos; at = xml.find("<text>", at + 1)) {
    const size_t start = at + 6;
    out.push_back(xml.substr(start, xml.find("</text>", start) - start));
  }
  return out;
}

TEST(ToastContent, HostileTextComesBackFromEveryActivationAsItWent) {
  const std::string hostile[] = {
      "plain",
      "quotes \" and ' and &amp; and <b>bold</b> & more",
      "line one\nline two\r\n\ttabbed",
      "non-ASCII: é ü ß 中文 🙂 — ‘quoted’",
      "%41%%2 100% & = . ~ + ; / ? # [ ]",
      std::string(500, 'x'),
      "",
  };
  for (const std::string& text : hostile) {
    shell::Notification n;
    n.title = "Title " + text;
    n.body = text;
    n.thread = "session-1";
    n.category = "tarvel.permission";
    n.user_data = {{"sessionId", text}, {"requestId", "r-" + text}, {text + "=key&", "v"}};
    auto xml = shell::toast_xml("7f3a", n, kCategories);
    ASSERT_TRUE(xml) << xml.error();

    const auto launch = attributes(*xml, "launch");
    const auto buttons = attributes(*xml, "arguments");
    ASSERT_EQ(launch.size(), 1u);
    ASSERT_EQ(buttons.size(), 2u);
    EXPECT_EQ(attributes(*xml, "content"), (std::vector<std::string>{"Approve", "Deny"}));
    EXPECT_EQ(attributes(*xml, "activationType"), (std::vector<std::string>{"background", "background"}));

    const auto body = shell::toast_activation(launch[0], kCategories);
    ASSERT_TRUE(body) << launch[0];
    EXPECT_EQ(body->toast_id, "7f3a");
    EXPECT_EQ(body->response.kind, Kind::Default);
    EXPECT_EQ(body->response.user_data, n.user_data);
    const char* ids[] = {"approve", "deny"};
    for (size_t i = 0; i < 2; ++i) {
      const auto pressed = shell::toast_activation(buttons[i], kCategories);
      ASSERT_TRUE(pressed) << buttons[i];
      EXPECT_EQ(pressed->toast_id, "7f3a");
      EXPECT_EQ(pressed->response.kind, Kind::Action);
      EXPECT_EQ(pressed->response.action, ids[i]);
      EXPECT_EQ(pressed->response.user_data, n.user_data);
    }
    // Nothing of the text is markup: no tag or entity but the escapes, in text and attributes.
    const auto shown = texts(*xml);
    ASSERT_EQ(shown.size(), 2u);
    for (const auto& t : shown) {
      EXPECT_EQ(t.find('<'), std::string::npos) << t;
      EXPECT_EQ(t.find('>'), std::string::npos) << t;
    }
    // The arguments are plain ASCII, whatever the text: nothing for Windows to re-encode.
    for (const auto& a : {launch[0], buttons[0], buttons[1]}) {
      for (unsigned char c : a) EXPECT_TRUE(c > 0x20 && c < 0x7f) << a;
    }
  }
}

// A button with a text field: the input comes before the buttons, the button names it, and the
// text Windows hands back with the click becomes the response's text; a report of the click
// without the field (the toast's own event) gives none, so the activator's report is the one used.
TEST(ToastContent, ATextFieldGoesWithItsButtonAndItsTextComesBack) {
  const std::vector<shell::NotificationCategory> categories = {
      {"tarvel.question", {{"reply", "Send", "Your <answer> & more…"}}}};
  shell::Notification n;
  n.title = "Which region?";
  n.body = "b";
  n.category = "tarvel.question";
  n.user_data = {{"sessionId", ""}, {"requestId", "in_question"}};
  auto xml = shell::toast_xml("7f3a", n, categories);
  ASSERT_TRUE(xml) << xml.error();
  const size_t input = xml->find("<input id=\"reply\" type=\"text\" placeHolderContent=\"");
  const size_t action = xml->find("<action ");
  ASSERT_NE(input, std::string::npos) << *xml;
  ASSERT_NE(action, std::string::npos) << *xml;
  EXPECT_LT(input, action) << "Windows reads inputs first";
  EXPECT_EQ(attributes(*xml, "placeHolderContent"), (std::vector<std::string>{"Your <answer> & more…"}));
  EXPECT_EQ(attributes(*xml, "hint-inputId"), (std::vector<std::string>{"reply"}));
  EXPECT_EQ(attributes(*xml, "content"), (std::vector<std::string>{"Send"}));
  EXPECT_EQ(attributes(*xml, "activationType"), (std::vector<std::string>{"background"}));

  const auto button = attributes(*xml, "arguments");
  ASSERT_EQ(button.size(), 1u);
  struct Case {
    shell::NotificationData inputs;
    std::optional<std::string> text;  // none: no response
  } cases[] = {
      {{{"reply", "eu-west-1 & <then> 🙂"}}, "eu-west-1 & <then> 🙂"},
      {{{"reply", ""}}, ""},
      {{}, std::nullopt},
      {{{"other", "x"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto pressed = shell::toast_activation(button[0], categories, c.inputs);
    ASSERT_EQ(pressed.has_value(), c.text.has_value()) << c.inputs.size();
    if (!pressed) continue;
    EXPECT_EQ(pressed->response.kind, Kind::Action);
    EXPECT_EQ(pressed->response.action, "reply");
    EXPECT_EQ(pressed->response.text, *c.text);
    EXPECT_EQ(pressed->response.user_data, n.user_data);
  }
  // Buttons without a field never need one, and a click on the toast carries no text.
  const auto approve = shell::toast_xml("7f3a", [] {
    shell::Notification p;
    p.category = "tarvel.permission";
    return p;
  }(), kCategories);
  ASSERT_TRUE(approve);
  EXPECT_EQ(approve->find("<input"), std::string::npos);
  EXPECT_EQ(approve->find("hint-inputId"), std::string::npos);
  EXPECT_TRUE(shell::toast_activation(attributes(*approve, "arguments")[0], kCategories, {}));
  const auto click = shell::toast_activation(attributes(*xml, "launch")[0], categories, {{"reply", "typed"}});
  ASSERT_TRUE(click);
  EXPECT_EQ(click->response.kind, Kind::Default);
  EXPECT_EQ(click->response.text, "");
}

TEST(ToastContent, ButtonsOnlyForARegisteredCategory) {
  struct Case {
    std::optional<std::string> category;
    size_t buttons;
  } cases[] = {{"tarvel.permission", 2}, {std::nullopt, 0}, {"unknown.category", 0}};
  for (const auto& c : cases) {
    shell::Notification n;
    n.title = "t";
    n.body = "b";
    n.category = c.category;
    n.user_data = {{"sessionId", "s"}};
    auto xml = shell::toast_xml("7f3a", n, kCategories);
    ASSERT_TRUE(xml);
    EXPECT_EQ(attributes(*xml, "arguments").size(), c.buttons) << *xml;
    EXPECT_EQ(xml->find("<actions>") != std::string::npos, c.buttons > 0) << *xml;
    EXPECT_TRUE(xml->starts_with("<toast launch=\"")) << *xml;
    EXPECT_NE(xml->find("<binding template=\"ToastGeneric\"><text>t</text><text>b</text></binding>"),
              std::string::npos)
        << *xml;
  }
}

TEST(ToastContent, TextIsCutAtACharacterAndWhatXmlCannotHoldIsDropped) {
  shell::Notification n;
  n.title = std::string(shell::kToastTitleMost - 1, 'a') + "éé";  // cut after the first é
  n.body = std::string("a\x01" "b\x1f" "c\xef\xbf\xbf" "d\xff" "e\xed\xa0\x80" "f") + std::string(3000, 'z');
  auto xml = shell::toast_xml("7f3a", n, kCategories);
  ASSERT_TRUE(xml);
  const auto shown = texts(*xml);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0], std::string(shell::kToastTitleMost - 1, 'a') + "é");
  // Control characters and U+FFFF gone; a bad byte and an encoded surrogate each one U+FFFD.
  const std::string kept = "abcd\xef\xbf\xbd" "e\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd" "f";
  EXPECT_TRUE(shown[1].starts_with(kept)) << shown[1].substr(0, 40);
  EXPECT_EQ(shown[1].size(), kept.size() + (shell::kToastBodyMost - 10));
}

TEST(ToastContent, UserDataTooLargeToCarryIsRefused) {
  shell::Notification n;
  n.category = "tarvel.permission";
  n.user_data = {{"sessionId", std::string(shell::kToastArgumentsMost, 's')}};
  auto xml = shell::toast_xml("7f3a", n, kCategories);
  ASSERT_FALSE(xml);
  EXPECT_NE(xml.error().find("too large"), std::string::npos) << xml.error();
  // Just within the bound with the longest button's arguments, it is carried whole.
  const size_t room =
      shell::kToastArgumentsMost - shell::toast_arguments("7f3a", "approve", {{"sessionId", ""}}).size();
  n.user_data = {{"sessionId", std::string(room, 's')}};
  xml = shell::toast_xml("7f3a", n, kCategories);
  ASSERT_TRUE(xml) << xml.error();
  const auto back = shell::toast_activation(attributes(*xml, "arguments")[0], kCategories);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->response.user_data, n.user_data);
}

TEST(ToastContent, ArgumentsThisSideDidNotWriteGiveNoResponse) {
  const std::string refused[] = {
      "",
      "n1",                                  // no toast id
      "n1&u.sessionId=s",                    // no toast id
      "n2&i=1&u.sessionId=s",                // another format
      "sessionId=s",
      "n1&i=1&a=open",                       // not a button of any category
      "n1&i=1&a=approve&a=deny",             // two actions
      "n1&i=1&u.sessionId=s&a=approve",      // action not first
      "n1&a=approve&i=1",                    // id not first
      "n1&i=1&u.sessionId=s&u.sessionId=t",  // a repeated key
      "n1&i=1&u.sessionId",                  // no value
      "n1&i=1&u.session%2",                  // cut escape
      "n1&i=1&u.sessionId=%G1",              // bad escape
      "n1&i=1&u.sessionId=a b",              // what the encoder never leaves as it is
      "n1&i=1&u.sessionId=s&x=1",            // an unknown field
      "n1&i=1&&u.sessionId=s",               // an empty field
      "n1&i=1&u.sessionId=" + std::string(shell::kToastArgumentsMost, 's'),
  };
  for (const auto& a : refused) EXPECT_FALSE(shell::toast_activation(a, kCategories)) << a;

  const auto plain = shell::toast_activation("n1&i=9", kCategories);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->toast_id, "9");
  EXPECT_EQ(plain->response.kind, Kind::Default);
  EXPECT_TRUE(plain->response.user_data.empty());
  const auto deny = shell::toast_activation("n1&i=9&a=deny&u.sessionId=s%20%C3%A9&u.requestId=r", kCategories);
  ASSERT_TRUE(deny);
  EXPECT_EQ(deny->response.kind, Kind::Action);
  EXPECT_EQ(deny->response.action, "deny");
  EXPECT_EQ(deny->response.user_data, (shell::NotificationData{{"sessionId", "s é"}, {"requestId", "r"}}));
}

}  // namespace
