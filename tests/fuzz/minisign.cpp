// minisign keys and signatures as the update check receives them (base64 of the file). The first
// byte chooses whether the rest is that base64 text or the file itself (encoded here, so the
// fuzzer works on the file's lines). A signature is checked against a small file with a fixed
// key: it must never pass, as nobody holds the key's secret half.
#include <sodium.h>

#include <string>

#include "fuzz_support.h"
#include "shell/update/minisign.h"

namespace {

std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

bool is_key_id_text(const std::string& text) {
  if (text.size() != 16) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto rest = fuzz::text(data + 1, size - 1);
  const std::string text = data[0] & 1 ? base64(rest) : std::string(rest);

  if (const auto key = shell::update::parse_public_key(text)) {
    fuzz::check(is_key_id_text(shell::update::key_id_text(key->key_id)), "malformed key id text");
  }
  const auto signature = shell::update::parse_signature(text);
  if (!signature) return 0;
  fuzz::check(is_key_id_text(shell::update::key_id_text(signature->key_id)), "malformed key id text");
  fuzz::check(signature->trusted_comment.find('\n') == std::string::npos, "a trusted comment spans lines");

  // A key made up on the spot, with the signature's own key id so the check goes past the id.
  static const std::string file = fuzz::write_scratch("installer", "an installer\n");
  shell::update::PublicKey key;
  key.key_id = signature->key_id;
  for (size_t i = 0; i < key.key.size(); ++i) key.key[i] = static_cast<uint8_t>(i * 7 + 1);
  fuzz::check(!shell::update::verify_file(key, *signature, file), "a forged signature passed");
  return 0;
}
