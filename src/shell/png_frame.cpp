#include "shell/png_frame.h"

#include <algorithm>
#include <cstddef>

namespace shell {

std::expected<void, std::string> check_png_frame(std::span<const std::uint8_t> bytes) {
  static constexpr std::uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (bytes.size() < sizeof kSignature || !std::equal(std::begin(kSignature), std::end(kSignature), bytes.begin())) {
    return std::unexpected(std::string("not a PNG image"));
  }
  for (size_t at = sizeof kSignature;;) {
    if (bytes.size() - at < 12) return std::unexpected(std::string("the PNG data is truncated"));
    const std::uint32_t length = (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
                                 (std::uint32_t{bytes[at + 2]} << 8) | std::uint32_t{bytes[at + 3]};
    if (length > bytes.size() - at - 12) return std::unexpected(std::string("the PNG data is truncated"));
    if (std::equal(bytes.begin() + static_cast<ptrdiff_t>(at + 4), bytes.begin() + static_cast<ptrdiff_t>(at + 8),
                   "IEND")) {
      return {};
    }
    at += 12 + length;
  }
}

}  // namespace shell
