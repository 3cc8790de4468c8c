#include "shell/assets.h"

#include <brotli/decode.h>

namespace shell {

std::expected<std::string, std::string> brotli_decompress(const unsigned char* data, std::size_t size,
                                                          std::size_t raw_size) {
  std::string out(raw_size, '\0');
  std::size_t out_size = raw_size;
  const auto result = BrotliDecoderDecompress(size, data, &out_size, reinterpret_cast<uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || out_size != raw_size) {
    return std::unexpected(std::string("corrupt embedded asset"));
  }
  return out;
}

const EmbeddedAsset* AssetTable::find(std::string_view path) const {
  for (const auto& a : assets_) {
    if (path == a.path) return &a;
  }
  return nullptr;
}

std::expected<ServedAsset, std::string> AssetTable::serve(std::string_view path) const {
  if (const auto cut = path.find_first_of("?#"); cut != std::string_view::npos) path = path.substr(0, cut);
  const EmbeddedAsset* asset = find(path);
  if (!asset) asset = find("/index.html");
  if (!asset) return std::unexpected(std::string("no index.html among the embedded assets"));
  auto body = brotli_decompress(asset->data, asset->size, asset->raw_size);
  if (!body) return std::unexpected(body.error());
  return ServedAsset{asset->path, asset->mime, std::move(*body)};
}

std::expected<AssetResponse, std::string> asset_response(const AssetTable& assets, std::string_view path,
                                                         std::string_view content_security_policy) {
  auto asset = assets.serve(path);
  if (!asset) return std::unexpected(asset.error());
  AssetResponse response;
  response.mime = std::move(asset->mime);
  response.body = std::move(asset->body);
  response.headers = {{"Content-Security-Policy", std::string(content_security_policy)},
                      {"X-Content-Type-Options", "nosniff"},
                      {"Content-Type", response.mime}};
  return response;
}

}  // namespace shell
