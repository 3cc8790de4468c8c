// What the window does with a navigation. Standard C++ and the shell's neutral headers only.
#include <gtest/gtest.h>

#include <string>

#include "shell/navigation.h"

namespace {

using Kind = shell::NavigationDecision::Kind;

TEST(Navigation, DecisionTable) {
  struct Case {
    const char* uri;
    bool new_window;
    bool user_gesture;
    Kind kind;
    const char* href;  // for OpenInBrowser
  } cases[] = {
      // The page's own origin stays in the window, gesture or not.
      {"app://localhost/index.html", false, false, Kind::Allow, ""},
      {"app://localhost/sessions/a?b=1#c", false, true, Kind::Allow, ""},
      // Never a new window, not even of the page's origin.
      {"app://localhost/index.html", true, false, Kind::Refuse, ""},
      {"app://localhost/index.html", true, true, Kind::Refuse, ""},
      // Another host or port of the asset scheme is another origin.
      {"app://elsewhere/index.html", false, true, Kind::Refuse, ""},
      {"app://localhost:8080/index.html", false, false, Kind::Refuse, ""},
      {"app:index.html", false, false, Kind::Refuse, ""},
      // Web links the user followed open in the browser, in their parsed form.
      {"https://example.com/a?b#c", false, true, Kind::OpenInBrowser, "https://example.com/a?b#c"},
      {"HTTPS://Example.COM:443", false, true, Kind::OpenInBrowser, "https://example.com/"},
      {"http://127.0.0.1:3030/x", false, true, Kind::OpenInBrowser, "http://127.0.0.1:3030/x"},
      {"https://example.com/", true, true, Kind::OpenInBrowser, "https://example.com/"},
      // Without a gesture, nothing opens.
      {"https://example.com/", false, false, Kind::Refuse, ""},
      {"https://example.com/", true, false, Kind::Refuse, ""},
      // Nothing but the web schemes opens.
      {"mailto:someone@example.com", false, true, Kind::Refuse, ""},
      {"file:///etc/passwd", false, true, Kind::Refuse, ""},
      {"javascript:alert(1)", false, true, Kind::Refuse, ""},
      {"about:blank", false, true, Kind::Refuse, ""},
      {"data:text/html,<p>x</p>", false, true, Kind::Refuse, ""},
      {"ftp://example.com/", false, true, Kind::Refuse, ""},
      {"not a url", false, true, Kind::Refuse, ""},
      {"", false, true, Kind::Refuse, ""},
  };
  for (const auto& c : cases) {
    const auto d = shell::decide_navigation(c.uri, "app://localhost", "app", c.new_window, c.user_gesture);
    EXPECT_EQ(d.kind, c.kind) << c.uri << " new_window=" << c.new_window << " gesture=" << c.user_gesture;
    EXPECT_EQ(d.href, c.href) << c.uri;
  }
}

TEST(Navigation, APageServedUnderAWebScheme) {
  // As a web view that serves its page at a web address of its own.
  const auto decide = [](const char* uri, bool gesture) {
    return shell::decide_navigation(uri, "https://tarvel.invalid", "https", false, gesture);
  };
  EXPECT_EQ(decide("https://tarvel.invalid/index.html", false).kind, Kind::Allow);
  EXPECT_EQ(decide("https://TARVEL.invalid:443/x", false).kind, Kind::Allow);
  EXPECT_EQ(decide("https://tarvel.invalid:8443/x", false).kind, Kind::Refuse);
  EXPECT_EQ(decide("http://tarvel.invalid/x", false).kind, Kind::Refuse);
  const auto other = decide("https://example.com/", true);
  EXPECT_EQ(other.kind, Kind::OpenInBrowser);
  EXPECT_EQ(other.href, "https://example.com/");
}

}  // namespace
