/*
 * Checks how an asset table turns request paths into content: the embedded files decompress to
 * their recorded sizes, a path that names no asset gets the index page so that the page's own
 * routes load, and data that cannot be decompressed gives an error.
 */
#include <gtest/gtest.h>

#include <brotli/encode.h>

#include "config.h"
#include "shell/assets.h"

// The table compiled into the program: the page and what it loads, all Brotli-compressed.
TEST(PageAssets, EmbeddedPageIsServedAndUnknownPathsAnswerIndex) {
  const shell::AssetTable table(tarvel::page_assets);
  auto index = table.serve("/index.html");
  ASSERT_TRUE(index) << index.error();
  EXPECT_EQ(index->mime, "text/html; charset=utf-8");
  EXPECT_NE(index->body.find("<div id=\"app\">"), std::string::npos);

  bool has_script = false;
  for (const auto& asset : tarvel::page_assets) {
    const std::string path = asset.path;
    if (path == "/index.html") continue;
    EXPECT_TRUE(path.starts_with("/assets/")) << path;
    auto served = table.serve(path);
    ASSERT_TRUE(served) << path;
    EXPECT_EQ(served->path, path);
    EXPECT_EQ(served->body.size(), asset.raw_size);
    // Brotli adds a few bytes of framing, so a tiny file may come out larger than it went in. A
    // 10-byte file passes with up to 25 stored bytes, but not with 26.
    EXPECT_LT(asset.size, asset.raw_size + 16) << path;
    has_script = has_script || path.ends_with(".js");
  }
  EXPECT_TRUE(has_script);

  for (const char* route : {"/", "/sessions/abc/deep", "/assets/missing.js", "/index.html?x=1"}) {
    auto served = table.serve(route);
    ASSERT_TRUE(served) << route;
    EXPECT_EQ(served->path, "/index.html") << route;
    EXPECT_EQ(served->body, index->body) << route;
  }
}

TEST(PageAssets, CorruptDataIsAnErrorNotACrash) {
  const unsigned char junk[] = {1, 2, 3, 4, 5};
  const shell::EmbeddedAsset assets[] = {{"/index.html", "text/html", junk, sizeof junk, 40}};
  const shell::AssetTable table(assets);
  EXPECT_FALSE(table.serve("/index.html"));
}
