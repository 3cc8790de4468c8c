#include <gtest/gtest.h>

#include "links.h"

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
  EXPECT_EQ(urls.size(), 5u);
  EXPECT_EQ(tarvel_links(urls),
            (std::vector<std::string>{"tarvel://enroll?code=abc&state=xyz", "tarvel://chat?token=T"}));
}

TEST(Links, NothingIsForwardedForAPlainSecondLaunch) {
  EXPECT_TRUE(tarvel_links(urls_among({"/opt/Tarvel/tarvel-desktop"})).empty());
  EXPECT_TRUE(tarvel_links(urls_among({"/opt/Tarvel/tarvel-desktop", "https://example.com"})).empty());
  EXPECT_TRUE(tarvel_links(urls_among({})).empty());
}

TEST(Links, ArgumentListInDebugNotation) {
  EXPECT_EQ(debug_list({}), "[]");
  EXPECT_EQ(debug_list({"/usr/bin/tarvel", "tarvel://enroll?x=1"}), R"(["/usr/bin/tarvel", "tarvel://enroll?x=1"])");
  EXPECT_EQ(debug_list({"a \"q\" \\ \n\x01"}), R"(["a \"q\" \\ \n\u{1}"])");
}
