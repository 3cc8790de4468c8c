#pragma once
// Keys and signatures made by the real minisign command, for the updater's tests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "../os/support.h"

namespace testsupport {

inline std::string base64_of(const std::string& bytes) {
  static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += table[(n >> k) & 63];
  }
  if (i + 1 == bytes.size()) {
    const unsigned n = uint8_t(bytes[i]) << 16;
    out += std::string{table[(n >> 18) & 63], table[(n >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    const unsigned n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    out += std::string{table[(n >> 18) & 63], table[(n >> 12) & 63], table[(n >> 6) & 63], '='};
  }
  return out;
}

inline void run_or_fail(const std::string& command) {
  ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

// A minisign key pair in a temporary folder.
class Signer {
 public:
  Signer() { run_or_fail("minisign -G -W -p " + (dir_ / "key.pub").string() + " -s " + (dir_ / "key.sec").string()); }

  // The public key as the updater is configured with it: base64 of the public key file.
  std::string pubkey() const { return base64_of(read_file(dir_ / "key.pub")); }
  const fs::path& folder() const { return dir_.path(); }

  // The signature of `file` as a manifest carries it: base64 of the .minisig file.
  std::string sign(const fs::path& file, const std::string& trusted_comment, bool legacy = false) const {
    const fs::path sig = dir_ / "last.minisig";
    fs::remove(sig);
    run_or_fail("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + (dir_ / "key.sec").string() + " -x " +
                sig.string() + " -t '" + trusted_comment + "' -m " + file.string());
    return base64_of(read_file(sig));
  }

 private:
  TempDir dir_;
};

}  // namespace testsupport
