// The taskbar badge's text and what it says to a screen reader, on both platforms.
#include "shell/window_attention.h"

#include <gtest/gtest.h>

namespace {

TEST(WindowAttention, BadgeAndDescriptionForEachCount) {
  struct Case {
    std::uint64_t count;
    const char* badge;
    const char* description;
  } cases[] = {{0, "", ""}, {1, "1", "1 waiting"}, {9, "9", "9 waiting"}, {10, "9+", "10 waiting"},
               {12345, "9+", "12345 waiting"}};
  for (const auto& c : cases) {
    EXPECT_EQ(shell::attention_badge(c.count), c.badge) << c.count;
    EXPECT_EQ(shell::attention_description(c.count), c.description) << c.count;
  }
}

}  // namespace
