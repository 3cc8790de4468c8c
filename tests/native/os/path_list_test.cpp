/*
 * Checks splitting, joining and extending of PATH-like lists under both rule sets, which are
 * passed as a parameter so that one test program covers them both. Posix entries are parted by ":"
 * and have no quoting; Windows entries are parted by ";" and may be quoted. The round-trip test
 * ties the two directions together.
 */
#include <gtest/gtest.h>

#include "os/path_list.h"

using tarvel::os::join_folder;
using tarvel::os::join_path_list;
using tarvel::os::PathRules;
using tarvel::os::split_path_list;
using List = std::vector<std::string>;

TEST(PathListSplit, BothRuleSets) {
  struct Case {
    PathRules rules;
    std::string text;
    List entries;
  } cases[] = {
      {PathRules::Posix, "/usr/bin:/bin", {"/usr/bin", "/bin"}},
      {PathRules::Posix, "", {}},
      {PathRules::Posix, "::/bin::", {"/bin"}},  // empty entries (the current folder) never survive
      {PathRules::Posix, "/a;b:/c", {"/a;b", "/c"}},
      {PathRules::Posix, "/with \"quote\":/x", {"/with \"quote\"", "/x"}},
      {PathRules::Windows, "C:\\bin;D:\\tools", {"C:\\bin", "D:\\tools"}},
      {PathRules::Windows, "C:\\a;\"C:\\b;c\";D:\\d", {"C:\\a", "C:\\b;c", "D:\\d"}},
      {PathRules::Windows, "\"C:\\Program Files\\x\"", {"C:\\Program Files\\x"}},
      {PathRules::Windows, "C:\\x;;C:\\y;", {"C:\\x", "C:\\y"}},
      {PathRules::Windows, "C:\\a:b;C:\\c", {"C:\\a:b", "C:\\c"}},
      {PathRules::Windows, "C:\\pa\"rt;ly\"quoted;x", {"C:\\part;lyquoted", "x"}},
  };
  // In the last Windows case the quotes open and close in the middle of an entry: they are
  // dropped, the ";" between them is kept as text, and the next ";" ends the entry.
  for (const auto& c : cases) {
    EXPECT_EQ(split_path_list(c.text, c.rules), c.entries)
        << (c.rules == PathRules::Posix ? "posix: " : "windows: ") << c.text;
  }
}

TEST(PathListJoin, BothRuleSets) {
  struct Case {
    PathRules rules;
    List entries;
    std::optional<std::string> joined;  // absent: the join fails
  } cases[] = {
      {PathRules::Posix, {"/usr/bin", "/bin"}, "/usr/bin:/bin"},
      {PathRules::Posix, {}, ""},
      {PathRules::Posix, {"/a", "", "/b"}, "/a:/b"},
      {PathRules::Posix, {"/a;b", "/c\"d"}, "/a;b:/c\"d"},
      {PathRules::Posix, {"/ok", "/not:ok"}, std::nullopt},
      {PathRules::Windows, {"C:\\a", "D:\\b"}, "C:\\a;D:\\b"},
      {PathRules::Windows, {"C:\\a;b", "D:\\c"}, "\"C:\\a;b\";D:\\c"},
      {PathRules::Windows, {"C:\\a", "C:\\b\"c"}, std::nullopt},
      {PathRules::Windows, {"C:\\a:b"}, "C:\\a:b"},
  };
  // Joining fails where splitting could not give the entry back: a ":" under Posix, which has no
  // quoting, and a quote character under Windows. A ";" under Windows only needs quotes around its
  // entry, and empty entries are left out.
  for (const auto& c : cases) {
    const auto joined = join_path_list(c.entries, c.rules);
    if (c.joined) {
      ASSERT_TRUE(joined) << joined.error();
      EXPECT_EQ(*joined, *c.joined);
    } else {
      EXPECT_FALSE(joined) << *joined;
    }
  }
}

TEST(PathListJoin, SplitUndoesJoin) {
  // The second entry contains the separator, so it survives only if the join quotes it and the
  // split takes the quotes off again.
  const List windows = {"C:\\Program Files\\node", "C:\\odd;folder", "D:\\x"};
  EXPECT_EQ(split_path_list(*join_path_list(windows, PathRules::Windows), PathRules::Windows), windows);
  const List posix = {"/opt/a b", "/usr/bin", "/weird;name"};
  EXPECT_EQ(split_path_list(*join_path_list(posix, PathRules::Posix), PathRules::Posix), posix);
}

TEST(PathListJoinFolder, OneSeparatorBetween) {
  // Only the joint gets the rule set's separator; the "/" inside the added part stays as it is,
  // also under Windows. An empty folder adds no separator, since "/x" would name another place
  // than "x".
  EXPECT_EQ(join_folder("/home/u", ".local/bin", PathRules::Posix), "/home/u/.local/bin");
  EXPECT_EQ(join_folder("/home/u/", ".local/bin", PathRules::Posix), "/home/u/.local/bin");
  EXPECT_EQ(join_folder("C:\\Users\\u", ".local/bin", PathRules::Windows), "C:\\Users\\u\\.local/bin");
  EXPECT_EQ(join_folder("C:\\Users\\u\\", ".volta/bin", PathRules::Windows), "C:\\Users\\u\\.volta/bin");
  EXPECT_EQ(join_folder("", "x", PathRules::Posix), "x");
}
