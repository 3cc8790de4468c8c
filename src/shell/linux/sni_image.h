#pragma once
// The pixel layout StatusNotifierItem hosts expect (PNG decoding: shell/tray_icon.h).
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "shell/tray_icon.h"

namespace shell {

// The pixels as StatusNotifierItem's IconPixmap wants them: A, R, G, B per pixel, in that byte
// order (a 32-bit ARGB value in network byte order).
std::vector<std::uint8_t> to_argb32(const Image& image);

}  // namespace shell
