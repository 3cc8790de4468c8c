#pragma once
// The checks every PNG decoder here makes before it decodes: the signature, and chunks that run
// whole up to IEND (decoders accept a cut-off file as far as it goes).
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace shell {

// "not a PNG image" or "the PNG data is truncated" when the bytes fail them.
std::expected<void, std::string> check_png_frame(std::span<const std::uint8_t> bytes);

}  // namespace shell
