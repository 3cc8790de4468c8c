#include "shell/update/minisign.h"

#include <sodium.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>


namespace shell::update {
namespace {

constexpr const char* kNotAKey = "the update-signing key is not a minisign public key";
constexpr const char* kNotASignature = "the signature is not a minisign signature";
constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// Feeds the file to `use` in blocks; false on a read error.
template <typename Use>
bool each_block(FILE* file, Use use) {
  std::vector<unsigned char> block(1 << 16);
  size_t n;
  while ((n = std::fread(block.data(), 1, block.size(), file)) > 0) use(block.data(), n);
  return !std::ferror(file);
}

// The Ed25519 verification equation for public key `a`, signature (r, s) and
// digest = SHA-512(r ‖ a ‖ message), with the checks libsodium's own verification makes: s below
// the group order, and neither the key nor r a point of small order.
bool legacy_equation_holds(const unsigned char* a, const unsigned char* r, const unsigned char* s,
                           const unsigned char* digest) {
  std::array<unsigned char, 64> wide{};
  std::memcpy(wide.data(), s, 32);
  std::array<unsigned char, 32> reduced{};
  crypto_core_ed25519_scalar_reduce(reduced.data(), wide.data());
  if (sodium_memcmp(reduced.data(), s, 32) != 0) return false;  // s not canonical
  if (!crypto_core_ed25519_is_valid_point(a) || !crypto_core_ed25519_is_valid_point(r)) return false;
  std::array<unsigned char, 32> h{};
  crypto_core_ed25519_scalar_reduce(h.data(), digest);
  std::array<unsigned char, 32> sb{}, ha{}, expected_r{};
  if (crypto_scalarmult_ed25519_base_noclamp(sb.data(), s) != 0) return false;
  if (crypto_scalarmult_ed25519_noclamp(ha.data(), h.data(), a) != 0) return false;
  if (crypto_core_ed25519_sub(expected_r.data(), sb.data(), ha.data()) != 0) return false;
  return sodium_memcmp(expected_r.data(), r, 32) == 0;
}

void init_sodium() {
  static const int ready = sodium_init();
  (void)ready;
}

std::optional<std::vector<uint8_t>> base64(std::string_view text) {
  std::vector<uint8_t> out(text.size() / 4 * 3 + 3);
  size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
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

std::expected<std::string, std::string> check_comment(const PublicKey& key, const Signature& signature) {
  std::vector<uint8_t> signed_part(signature.signature.begin(), signature.signature.end());
  signed_part.insert(signed_part.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), signed_part.data(), signed_part.size(),
                                  key.key.data()) != 0) {
    return std::unexpected(std::string("the trusted comment of the signature was altered"));
  }
  return signature.trusted_comment;
}

std::expected<void, std::string> same_key(const PublicKey& key, const Signature& signature) {
  if (key.key_id != signature.key_id) {
    return std::unexpected("the signature was made with another key (key id " + key_id_text(signature.key_id) +
                           ", expected " + key_id_text(key.key_id) + ")");
  }
  return {};
}

constexpr const char* kMismatch = "the signature does not match the downloaded file";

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
  init_sodium();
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
  init_sodium();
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

std::expected<std::string, std::string> verify_file(const PublicKey& key, const Signature& signature,
                                                    const std::string& path) {
  init_sodium();
  if (auto same = same_key(key, signature); !same) return std::unexpected(same.error());
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return std::unexpected("cannot read the downloaded file: " + std::string(std::strerror(errno)));
  if (signature.prehashed) {
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    if (!each_block(file.get(), [&](const unsigned char* p, size_t n) { crypto_generichash_update(&state, p, n); })) {
      return std::unexpected(std::string("cannot read the downloaded file"));
    }
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash_final(&state, hash.data(), hash.size());
    if (crypto_sign_verify_detached(signature.signature.data(), hash.data(), hash.size(), key.key.data()) != 0) {
      return std::unexpected(kMismatch);
    }
  } else {
    // A legacy signature covers the file itself. Its one use of the file is SHA-512(R ‖ A ‖ file),
    // so the file is hashed in blocks and the Ed25519 equation checked here: S·B = R + h·A.
    const unsigned char* r = signature.signature.data();
    const unsigned char* s = signature.signature.data() + 32;
    crypto_hash_sha512_state state;
    crypto_hash_sha512_init(&state);
    crypto_hash_sha512_update(&state, r, 32);
    crypto_hash_sha512_update(&state, key.key.data(), key.key.size());
    if (!each_block(file.get(), [&](const unsigned char* p, size_t n) { crypto_hash_sha512_update(&state, p, n); })) {
      return std::unexpected(std::string("cannot read the downloaded file"));
    }
    std::array<unsigned char, crypto_hash_sha512_BYTES> digest{};
    crypto_hash_sha512_final(&state, digest.data());
    if (!legacy_equation_holds(key.key.data(), r, s, digest.data())) return std::unexpected(kMismatch);
  }
  return check_comment(key, signature);
}

}  // namespace shell::update
