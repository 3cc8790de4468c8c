#include "shell/update/minisign.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

namespace shell::update {
namespace {

constexpr const char* kNotAKey = "the update-signing key is not a minisign public key";
constexpr const char* kNotASignature = "the signature is not a minisign signature";
constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The original alphabet with its padding, nothing skipped, through to the end of `text`; bits
// left over must be zero. As strict as libsodium's decoder, which the keys were first read with.
std::optional<std::vector<uint8_t>> base64(std::string_view text) {
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 3);
  unsigned acc = 0;
  unsigned acc_bits = 0;
  size_t at = 0;
  for (; at < text.size(); ++at) {
    const int value = base64_value(text[at]);
    if (value < 0) break;
    acc = (acc << 6) | static_cast<unsigned>(value);
    acc_bits += 6;
    if (acc_bits >= 8) {
      acc_bits -= 8;
      out.push_back(static_cast<uint8_t>((acc >> acc_bits) & 0xff));
    }
  }
  if (acc_bits > 4 || (acc & ((1u << acc_bits) - 1)) != 0) return std::nullopt;
  for (unsigned padding = acc_bits / 2; padding > 0; --padding, ++at) {
    if (at >= text.size() || text[at] != '=') return std::nullopt;
  }
  if (at != text.size()) return std::nullopt;
  return out;
}

// The lines of a key or signature file; "\r" before a line break is dropped, as is a final
// empty line.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    start = end + 1;
  }
  return lines;
}

std::optional<std::vector<std::string>> decoded_lines(std::string_view base64_text) {
  while (!base64_text.empty() && (base64_text.back() == '\n' || base64_text.back() == '\r' ||
                                  base64_text.back() == ' ')) {
    base64_text.remove_suffix(1);
  }
  const auto bytes = base64(base64_text);
  if (!bytes) return std::nullopt;
  return lines_of(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

}  // namespace

std::string key_id_text(const std::array<uint8_t, 8>& id) {
  std::string out;
  char hex[3];
  for (size_t i = id.size(); i-- > 0;) {
    std::snprintf(hex, sizeof hex, "%02X", id[i]);
    out += hex;
  }
  return out;
}

std::expected<PublicKey, std::string> parse_public_key(std::string_view base64_text) {
  const auto lines = decoded_lines(base64_text);
  if (!lines || lines->size() != 2 || !(*lines)[0].starts_with(kUntrusted)) return std::unexpected(kNotAKey);
  const auto key = base64((*lines)[1]);
  if (!key || key->size() != 42 || (*key)[0] != 'E' || (*key)[1] != 'd') return std::unexpected(kNotAKey);
  PublicKey out;
  std::memcpy(out.key_id.data(), key->data() + 2, 8);
  std::memcpy(out.key.data(), key->data() + 10, 32);
  return out;
}

std::expected<Signature, std::string> parse_signature(std::string_view base64_text) {
  const auto lines = decoded_lines(base64_text);
  if (!lines || lines->size() != 4 || !(*lines)[0].starts_with(kUntrusted) || !(*lines)[2].starts_with(kTrusted)) {
    return std::unexpected(kNotASignature);
  }
  const auto sig = base64((*lines)[1]);
  const auto global = base64((*lines)[3]);
  if (!sig || sig->size() != 74 || !global || global->size() != 64 || (*sig)[0] != 'E') {
    return std::unexpected(kNotASignature);
  }
  Signature out;
  if ((*sig)[1] == 'D') {
    out.prehashed = true;
  } else if ((*sig)[1] == 'd') {
    out.prehashed = false;
  } else {
    return std::unexpected(kNotASignature);
  }
  std::memcpy(out.key_id.data(), sig->data() + 2, 8);
  std::memcpy(out.signature.data(), sig->data() + 10, 64);
  out.trusted_comment = (*lines)[2].substr(kTrusted.size());
  std::memcpy(out.global_signature.data(), global->data(), 64);
  return out;
}

}  // namespace shell::update
