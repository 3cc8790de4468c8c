// What the window answers a request for its page's files. Standard C++ and the shell's neutral
// headers only.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "shell/assets.h"

namespace {

// `text` as a Brotli stream of one stored (uncompressed) meta-block, as the decoder reads it.
std::vector<unsigned char> brotli_stored(const std::string& text) {
  const size_t last = text.size() - 1;  // MLEN - 1, in 16 bits
  std::vector<unsigned char> out;
  // WBITS 16 (one 0 bit), ISLAST 0, MNIBBLES 4 (00), MLEN - 1, ISUNCOMPRESSED 1, then to a byte.
  out.push_back(static_cast<unsigned char>((last & 0x0f) << 4));
  out.push_back(static_cast<unsigned char>((last >> 4) & 0xff));
  out.push_back(static_cast<unsigned char>(((last >> 12) & 0x0f) | 0x10));
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0x03);  // ISLAST 1, ISLASTEMPTY 1
  return out;
}

const std::string kIndex = "<!doctype html><div id=\"app\"></div>";
const std::string kScript = "console.log('x');";
const std::string kPolicy = "default-src 'self'; script-src 'self'";

TEST(AssetResponse, TheAssetWithItsTypeAndThePagesHeaders) {
  const auto index = brotli_stored(kIndex);
  const auto script = brotli_stored(kScript);
  const shell::EmbeddedAsset assets[] = {
      {"/index.html", "text/html; charset=utf-8", index.data(), index.size(), kIndex.size()},
      {"/assets/app.js", "text/javascript", script.data(), script.size(), kScript.size()},
  };
  const shell::AssetTable table(assets);

  const auto js = shell::asset_response(table, "/assets/app.js", kPolicy);
  ASSERT_TRUE(js) << js.error();
  EXPECT_EQ(js->status, 200);
  EXPECT_EQ(js->reason, "OK");
  EXPECT_EQ(js->mime, "text/javascript");
  EXPECT_EQ(js->body, kScript);
  const std::vector<std::pair<std::string, std::string>> js_headers = {
      {"Content-Security-Policy", kPolicy},
      {"X-Content-Type-Options", "nosniff"},
      {"Content-Type", "text/javascript"},
  };
  EXPECT_EQ(js->headers, js_headers);

  // The page routes itself: every path that is not an asset answers the page.
  for (const char* path : {"/", "/index.html", "/sessions/abc", "/assets/missing.js", "/index.html?x=1"}) {
    const auto page = shell::asset_response(table, path, kPolicy);
    ASSERT_TRUE(page) << path;
    EXPECT_EQ(page->mime, "text/html; charset=utf-8") << path;
    EXPECT_EQ(page->body, kIndex) << path;
    ASSERT_EQ(page->headers.size(), 3u);
    EXPECT_EQ(page->headers[2], (std::pair<std::string, std::string>{"Content-Type", "text/html; charset=utf-8"}));
  }
}

TEST(AssetResponse, NoPageIsAnError) {
  const auto script = brotli_stored(kScript);
  const shell::EmbeddedAsset assets[] = {
      {"/assets/app.js", "text/javascript", script.data(), script.size(), kScript.size()}};
  const auto response = shell::asset_response(shell::AssetTable(assets), "/", kPolicy);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error(), "no index.html among the embedded assets");
  const unsigned char junk[] = {1, 2, 3};
  const shell::EmbeddedAsset corrupt[] = {{"/index.html", "text/html", junk, sizeof junk, 10}};
  EXPECT_EQ(shell::asset_response(shell::AssetTable(corrupt), "/", kPolicy).error(), "corrupt embedded asset");
}

}  // namespace
