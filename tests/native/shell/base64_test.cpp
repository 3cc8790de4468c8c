#include "shell/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Base64, EncodesAndDecodesRfc4648Vectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},           {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {std::string("\0\xff\x10", 3), "AP8Q"},
  };
  for (const auto& [raw, encoded] : cases) {
    EXPECT_EQ(shell::base64_encode(raw), encoded) << encoded;
    EXPECT_EQ(shell::base64_decode(encoded), raw) << encoded;
  }
}

TEST(Base64, DecodingSkipsWhatIsNotInTheAlphabetAndStopsAtPadding) {
  EXPECT_EQ(shell::base64_decode("Zm9v\nYmFy"), "foobar");
  EXPECT_EQ(shell::base64_decode("Zg==Zm9v"), "f");
  EXPECT_EQ(shell::base64_decode("!!"), "");
}

TEST(Base64, EveryByteValueSurvivesTheRoundTrip) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (size_t n = 0; n <= all.size(); n += 37) {
    EXPECT_EQ(shell::base64_decode(shell::base64_encode(all.substr(0, n))), all.substr(0, n));
  }
}

}  // namespace
