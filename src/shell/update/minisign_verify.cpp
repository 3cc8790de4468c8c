// Checking minisign signatures with libsodium, on every platform (parsing: shell/update/minisign.cpp).
#include <sodium.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "shell/files.h"
#include "shell/update/minisign.h"

namespace shell::update {
namespace {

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

std::expected<std::string, std::string> verify_file(const PublicKey& key, const Signature& signature,
                                                    const std::string& path) {
  init_sodium();
  if (auto same = same_key(key, signature); !same) return std::unexpected(same.error());
  std::unique_ptr<FILE, int (*)(FILE*)> file(shell::open_file(path, "rb"), &std::fclose);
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
