#pragma once
// Keys and signatures for the updater's tests: made by the real minisign command where it runs,
// by libsodium in minisign's formats under Wine (sodium_signer.h).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "sodium_signer.h"

#ifdef _WIN32
namespace testsupport {
using Signer = SodiumSigner;
}  // namespace testsupport
#else
#include "../os/support.h"

namespace testsupport {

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
#endif
