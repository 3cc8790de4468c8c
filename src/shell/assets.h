#pragma once
// The page's files, compiled into the program Brotli-compressed and decompressed when served.
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shell {

struct EmbeddedAsset {
  const char* path;  // "/index.html", "/assets/index-3f2a.js"
  const char* mime;
  const unsigned char* data;  // Brotli stream
  std::size_t size;
  std::size_t raw_size;
};

struct ServedAsset {
  std::string path;  // the asset actually served
  std::string mime;
  std::string body;
};

class AssetTable {
 public:
  explicit AssetTable(std::span<const EmbeddedAsset> assets) : assets_(assets) {}

  // The asset at `path`; "/" and every path that is not an asset answer "/index.html",
  // because the page routes itself.
  std::expected<ServedAsset, std::string> serve(std::string_view path) const;

 private:
  const EmbeddedAsset* find(std::string_view path) const;
  std::span<const EmbeddedAsset> assets_;
};

// What the window answers a request for `path` of its page: the asset with its type, the content
// security policy and "X-Content-Type-Options: nosniff" as headers (Content-Type among them).
struct AssetResponse {
  int status = 200;
  std::string reason = "OK";
  std::string mime;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};
std::expected<AssetResponse, std::string> asset_response(const AssetTable& assets, std::string_view path,
                                                         std::string_view content_security_policy);

std::expected<std::string, std::string> brotli_decompress(const unsigned char* data, std::size_t size,
                                                          std::size_t raw_size);

}  // namespace shell
