#pragma once
// minisign key pairs and signatures made with libsodium in minisign's own formats, where the
// minisign command cannot run (the Windows tests under Wine). The Linux tests check that the
// minisign command accepts what this signer makes.
#include <sodium.h>

#include <array>
#include <cstdint>
#include <string>

#include "common.h"

namespace testsupport {

inline std::string base64_of(const std::string& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

// A fresh key pair, its public key file written as key.pub into its folder.
class SodiumSigner {
 public:
  SodiumSigner() {
    if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
    crypto_sign_keypair(public_key_.data(), secret_key_.data());
    randombytes_buf(key_id_.data(), key_id_.size());
    write_file(dir_ / "key.pub", "untrusted comment: minisign public key " + key_id_hex() + "\n" +
                                     base64_of("Ed" + bytes(key_id_) + bytes(public_key_)) + "\n");
  }

  // The public key as the updater is configured with it: base64 of the public key file.
  std::string pubkey() const { return base64_of(read_file(dir_ / "key.pub")); }
  const fs::path& folder() const { return dir_.path(); }

  // The signature of `file` as a manifest carries it: base64 of the .minisig file, which is also
  // written as last.minisig into the folder. Prehashed ("ED": over the file's BLAKE2b-512) unless
  // `legacy` ("Ed": over the file itself).
  std::string sign(const fs::path& file, const std::string& trusted_comment, bool legacy = false) const {
    const std::string data = read_file(file);
    std::string message = data;
    if (!legacy) {
      std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
      crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                         nullptr, 0);
      message = bytes(hash);
    }
    const std::string signature = detached(message);
    const std::string global = detached(signature + trusted_comment);
    const std::string text = "untrusted comment: signature from minisign secret key\n" +
                             base64_of(std::string(legacy ? "Ed" : "ED") + bytes(key_id_) + signature) + "\n" +
                             "trusted comment: " + trusted_comment + "\n" + base64_of(global) + "\n";
    write_file(dir_ / "last.minisig", text);
    return base64_of(text);
  }

 private:
  template <size_t N>
  static std::string bytes(const std::array<unsigned char, N>& a) {
    return std::string(reinterpret_cast<const char*>(a.data()), a.size());
  }
  std::string detached(const std::string& message) const {
    std::array<unsigned char, crypto_sign_BYTES> signature{};
    crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), secret_key_.data());
    return bytes(signature);
  }
  std::string key_id_hex() const {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (size_t i = key_id_.size(); i-- > 0;) out += {digits[key_id_[i] >> 4], digits[key_id_[i] & 15]};
    return out;
  }

  TempDir dir_;
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key_{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key_{};
  std::array<unsigned char, 8> key_id_{};
};

}  // namespace testsupport
