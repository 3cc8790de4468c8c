#pragma once
// Images for tray icons: PNG decoding and the pixel layout StatusNotifierItem hosts expect.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace shell {

// Straight (not premultiplied) 8-bit RGBA, row after row, no padding.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;

  bool operator==(const Image&) const = default;
};

// Decodes a PNG of any colour type into RGBA; fails with the decoder's message.
std::expected<Image, std::string> decode_png(std::span<const std::uint8_t> bytes);

// The pixels as StatusNotifierItem's IconPixmap wants them: A, R, G, B per pixel, in that byte
// order (a 32-bit ARGB value in network byte order).
std::vector<std::uint8_t> to_argb32(const Image& image);

}  // namespace shell
