#pragma once
// Base64 (RFC 4648, with padding) for binary data crossing the bridge as text.
#include <string>
#include <string_view>

namespace shell {

std::string base64_encode(std::string_view bytes);
// Decodes leniently as GLib does: characters outside the alphabet are skipped, and decoding
// stops at the first '='.
std::string base64_decode(std::string_view text);

}  // namespace shell
