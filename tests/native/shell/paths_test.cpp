#include <gtest/gtest.h>

#include "shell/paths.h"

namespace p = shell::paths;

TEST(Paths, RulesTable) {
  struct Case {
    const char* in;
    const char* normalized;
    const char* dir;
    const char* base;
    const char* ext;
  } cases[] = {
      {"/home/u/work/", "/home/u/work/", "/home/u", "work", ""},
      {"/home/u/../v/./x.tar.gz", "/home/v/x.tar.gz", "/home/u/../v/.", "x.tar.gz", ".gz"},
      {"a//b/../c", "a/c", "a//b/..", "c", ""},
      {"../../x", "../../x", "../..", "x", ""},
      {"/../x", "/x", "/..", "x", ""},
      {".bashrc", ".bashrc", ".", ".bashrc", ""},
      {"/", "/", "/", "", ""},
      {"", ".", ".", "", ""},
      {"file.", "file.", ".", "file.", "."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(p::normalize(c.in), c.normalized) << c.in;
    EXPECT_EQ(p::dirname(c.in), c.dir) << c.in;
    EXPECT_EQ(p::basename(c.in), c.base) << c.in;
    EXPECT_EQ(p::extname(c.in), c.ext) << c.in;
  }
}

TEST(Paths, JoinAndResolve) {
  EXPECT_EQ(p::join({"/home/u", "work", "../jobs"}), "/home/u/jobs");
  EXPECT_EQ(p::join({"a", "", "b/"}), "a/b/");
  EXPECT_EQ(p::join({}), ".");
  EXPECT_EQ(p::resolve({"a", "/b", "c/.."}, "/cwd"), "/b");
  EXPECT_EQ(p::resolve({"x/y/"}, "/cwd"), "/cwd/x/y");
  EXPECT_EQ(p::resolve({}, "/cwd"), "/cwd");
  EXPECT_TRUE(p::is_absolute("/x"));
  EXPECT_FALSE(p::is_absolute("x/y"));
  EXPECT_FALSE(p::is_absolute(""));
}
