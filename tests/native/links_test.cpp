/*
 * Follows a link from the command line of a launch to the event the page receives. Arguments are
 * first narrowed to URLs, then to those with the tarvel scheme, and each of these becomes one
 * event whose name depends on the link's host. The later tests play a second launch in two steps
 * on a FakeApp, the links facility first and the second-instance callback after it, and read the
 * result from the recorded events. What goes to the log is checked separately, since it must hide
 * values that the event still carries.
 */
#include <gtest/gtest.h>

#include "links.h"
#include "runner/harness.h"

using tarvel::debug_list;
using tarvel::tarvel_links;
using tarvel::urls_among;

TEST(Links, OnlyTheExactTarvelSchemeIsForwarded) {
  const std::vector<std::string> args = {
      "/usr/bin/tarvel-desktop",            // the program path is not a URL
      "tarvel://enroll?code=abc&state=xyz",  //
      "TARVEL://chat?token=T",               // lower-cased by parsing, so it matches
      "tarvelx://enroll",                    // merely begins with tarvel
      "tarvel-app://x",                      //
      "https://example.com/x",               //
      "not a url",                           //
  };
  const auto urls = urls_among(args);
  // Five of the seven parse as URLs, whatever their scheme; the program path and the text with
  // blanks drop out. The scheme is looked at only in the next step, which leaves two.
  EXPECT_EQ(urls.size(), 5u);
  EXPECT_EQ(tarvel_links(urls),
            (std::vector<std::string>{"tarvel://enroll?code=abc&state=xyz", "tarvel://chat?token=T"}));
}

TEST(Links, NothingIsForwardedForAPlainSecondLaunch) {
  EXPECT_TRUE(tarvel_links(urls_among({"/opt/Tarvel/tarvel-desktop"})).empty());
  EXPECT_TRUE(tarvel_links(urls_among({"/opt/Tarvel/tarvel-desktop", "https://example.com"})).empty());
  // A list without even a program path is allowed and gives nothing.
  EXPECT_TRUE(tarvel_links(urls_among({})).empty());
}

TEST(Links, ArgumentListInDebugNotation) {
  EXPECT_EQ(debug_list({}), "[]");
  EXPECT_EQ(debug_list({"/usr/bin/tarvel", "tarvel://enroll?x=1"}), R"(["/usr/bin/tarvel", "tarvel://enroll?x=1"])");
  // Quotes, backslashes and the newline get a backslash, and the control character 0x01 is written
  // as its code in braces.
  EXPECT_EQ(debug_list({"a \"q\" \\ \n\x01"}), R"(["a \"q\" \\ \n\u{1}"])");
}

// A second launch as the shell hands it over: the links facility looks first, then the
// second-instance callback. Each link reaches the page exactly once, as its own event.
TEST(Links, EachLinkOfASecondLaunchIsForwardedOnce) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    // In order of emission; an empty list means that the launch must not emit anything.
    std::vector<std::pair<std::string, std::string>> expected;  // event, payload
  } cases[] = {
      {"a sign-in link", {"/usr/bin/tarvel-desktop", "tarvel://enroll?code=abc&state=xyz"},
       {{"enroll://callback", "tarvel://enroll?code=abc&state=xyz"}}},
      {"a link to a place", {"/usr/bin/tarvel-desktop", "tarvel://open/runners/abc"},
       {{"deep-link://open", "tarvel://open/runners/abc"}}},
      {"an upper-case scheme, parsed to lower case", {"/usr/bin/tarvel-desktop", "TARVEL://open/sessions"},
       {{"deep-link://open", "tarvel://open/sessions"}}},
      {"scheme and host in upper case; the path keeps its case", {"/usr/bin/tarvel-desktop", "TARVEL://OPEN/Settings"},
       {{"deep-link://open", "tarvel://open/Settings"}}},
      {"a host in mixed case", {"/usr/bin/tarvel-desktop", "tarvel://Open/inbox?tab=All#Top"},
       {{"deep-link://open", "tarvel://open/inbox?tab=All#Top"}}},
      {"the form without //", {"/usr/bin/tarvel-desktop", "tarvel:open/settings"},
       {{"deep-link://open", "tarvel://open/settings"}}},
      {"the form without // in upper case, a bare place", {"/usr/bin/tarvel-desktop", "Tarvel:OPEN"},
       {{"deep-link://open", "tarvel://open"}}},
      {"a sign-in link without //", {"/usr/bin/tarvel-desktop", "tarvel:enroll?code=abc"},
       {{"enroll://callback", "tarvel://enroll?code=abc"}}},
      {"an absolute path names no place", {"/usr/bin/tarvel-desktop", "tarvel:/open/settings"},
       {{"enroll://callback", "tarvel:/open/settings"}}},
      {"what cannot be a host stays as it came", {"/usr/bin/tarvel-desktop", "tarvel:open:x/y"},
       {{"enroll://callback", "tarvel:open:x/y"}}},
      {"links among other arguments, in order",
       {"/usr/bin/tarvel-desktop", "--verbose", "tarvel://chat?code=1", "tarvel://open/inbox"},
       {{"enroll://callback", "tarvel://chat?code=1"}, {"deep-link://open", "tarvel://open/inbox"}}},
      {"a program path that looks like a link", {"tarvel://enroll?code=self"}, {}},
      {"no argument", {"/usr/bin/tarvel-desktop"}, {}},
      {"a web address", {"/usr/bin/tarvel-desktop", "https://example.com/x"}, {}},
  };
  for (const auto& c : cases) {
    testsupport::FakeApp app({"tarvel"});
    // Set before inspect_launch(), which is the step that finds the links and hands them to this
    // callback.
    app.deep_links().on_links_opened([&app](const std::vector<std::string>& urls) { tarvel::handle_links(app, urls); });
    app.deep_links().inspect_launch(c.args);
    // Receives the same arguments again. A link forwarded here as well would appear twice and fail
    // the comparison below.
    tarvel::on_second_instance(app, c.args);
    std::vector<std::pair<std::string, std::string>> emitted;
    // get() throws if a payload is not a string, so this also checks the kind of payload.
    for (const auto& e : app.events()) emitted.emplace_back(e.name, e.payload.get<std::string>());
    EXPECT_EQ(emitted, c.expected) << c.what;
  }
}

TEST(Links, TheLogShowsNoValueOfALinksQuery) {
  const struct {
    const char* link;
    const char* shown;
  } cases[] = {
      {"tarvel://enroll?code=abc123&state=xyz", "tarvel://enroll?code=[redacted]&state=[redacted]"},
      {"TARVEL://chat?token=T#frag", "tarvel://chat?token=[redacted]#[redacted]"},
      {"tarvel://enroll?flag&code=", "tarvel://enroll?flag&code=[redacted]"},
      {"tarvel://open/runners/abc", "tarvel://open/runners/abc"},
      {"/usr/bin/tarvel-desktop", "/usr/bin/tarvel-desktop"},
      {"https://example.com/x?q=1", "https://example.com/x?q=1"},
  };
  // Values go and names stay: code= is marked even though nothing follows it, while flag, having
  // no equals sign, is shown. A fragment is hidden whole. Text that is not a tarvel link comes
  // back as it was, query included.
  for (const auto& c : cases) EXPECT_EQ(tarvel::link_for_log(c.link), c.shown) << c.link;

  testsupport::log_for_tests();
  testsupport::StderrCapture log;
  testsupport::FakeApp app({"tarvel"});
  // The first argument stands where the program path belongs yet looks like a link. It must not be
  // forwarded, but it does appear in the logged argument list, so its value has to be hidden there
  // too.
  const std::vector<std::string> args = {"tarvel://enroll?code=self", "tarvel://enroll?code=SECRET-CODE&state=S1"};
  app.deep_links().on_links_opened([&app](const std::vector<std::string>& urls) { tarvel::handle_links(app, urls); });
  app.deep_links().inspect_launch(args);
  tarvel::on_second_instance(app, args);
  EXPECT_TRUE(log.contains("deep-link received: tarvel://enroll?code=[redacted]&state=[redacted]")) << log.text();
  // The expected text runs on past the first argument to the comma, which shows that the list
  // keeps its form with the values replaced.
  EXPECT_TRUE(log.contains("second instance: [\"tarvel://enroll?code=[redacted]\", ")) << log.text();
  EXPECT_FALSE(log.contains("SECRET-CODE")) << log.text();
  EXPECT_FALSE(log.contains("S1")) << log.text();
  EXPECT_FALSE(log.contains("self")) << log.text();
  ASSERT_EQ(app.events().size(), 1u);
  // Hiding is for the log alone: the page gets the link with its code and state intact, as it
  // needs them to complete the sign-in.
  EXPECT_EQ(app.events()[0].payload, "tarvel://enroll?code=SECRET-CODE&state=S1");
}
