#pragma once
// minisign signatures (Ed25519, prehashed "ED" and legacy "Ed"): read (shell/update/minisign.cpp)
// and verified with libsodium (shell/update/minisign_verify.cpp) on every platform.
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace shell::update {

struct PublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = true;  // "ED": the signature covers the BLAKE2b-512 hash of the file
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<uint8_t, 64> global_signature{};  // over signature ‖ trusted comment
};

// A public key given as the base64 text of a minisign public key file (comment line, key line).
std::expected<PublicKey, std::string> parse_public_key(std::string_view base64_text);
// A signature given as the base64 text of a .minisig file.
std::expected<Signature, std::string> parse_signature(std::string_view base64_text);

// Checks `signature` over the file at `path` (read in blocks when the signature is prehashed),
// then its trusted comment; returns the trusted comment.
std::expected<std::string, std::string> verify_file(const PublicKey& key, const Signature& signature,
                                                    const std::string& path);

// The key id as minisign prints it (16 upper-case hex digits, last byte first).
std::string key_id_text(const std::array<uint8_t, 8>& id);

}  // namespace shell::update
