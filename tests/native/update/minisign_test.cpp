// minisign verification against keys and signatures made by the real minisign command (under
// Wine: by libsodium in minisign's formats, a signer the command is shown to agree with here).
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <fstream>

#include "shell/update/minisign.h"
#include "signing.h"

namespace {

using namespace testsupport;
using shell::update::parse_public_key;
using shell::update::parse_signature;
using shell::update::verify_file;

// A copy of `file` in `dir` with the byte at `offset` changed.
fs::path tampered_copy(const fs::path& file, const TempDir& dir, std::streamoff offset) {
  const fs::path tampered = dir / "tampered";
  fs::copy_file(file, tampered);
  std::fstream f(tampered, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(offset);
  f.put('!');
  return tampered;
}

class Minisign : public ::testing::Test {
 protected:
  Signer signer;
  TempDir dir;
  fs::path file = dir / "tarvel-0.24.0.tar.gz";
  void SetUp() override {
    std::string data;
    for (int i = 0; i < 300000; ++i) data += static_cast<char>(i * 7);  // more than one read block
    write_file(file, data);
  }
};

// Both kinds of signature by `signer` verify, with their trusted comment, and the minisign
// command agrees where it runs.
template <typename AnySigner>
void accepts_both_kinds(const AnySigner& signer, const fs::path& file) {
  const auto key = parse_public_key(signer.pubkey());
  ASSERT_TRUE(key) << key.error();
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    const auto sig = parse_signature(signer.sign(file, "version:0.24.0 file:tarvel", legacy));
    ASSERT_TRUE(sig) << sig.error();
    EXPECT_EQ(sig->prehashed, !legacy);
    const auto comment = verify_file(*key, *sig, file.string());
    ASSERT_TRUE(comment) << comment.error();
    EXPECT_EQ(*comment, "version:0.24.0 file:tarvel");
#ifndef _WIN32
    run_or_fail("minisign -V -q -p " + (signer.folder() / "key.pub").string() + " -x " +
                (signer.folder() / "last.minisig").string() + " -m " + file.string());
#endif
  }
}

TEST_F(Minisign, AcceptsPrehashedAndLegacySignaturesAndAgreesWithTheCommand) {
  accepts_both_kinds(signer, file);
  // The signer of the Windows tests (there it is `signer`) makes what the command accepts.
  accepts_both_kinds(SodiumSigner(), file);
}

TEST_F(Minisign, RefusesATamperedFileAnotherKeyAndAnEditedTrustedComment) {
  const auto key = *parse_public_key(signer.pubkey());
  const std::string signature = signer.sign(file, "version:0.24.0");

  // One byte changed in the middle of the file.
  TempDir other_dir;
  const fs::path tampered = tampered_copy(file, other_dir, 150000);
  auto result = verify_file(key, *parse_signature(signature), tampered.string());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "the signature does not match the downloaded file");

  // A signature by another key.
  Signer stranger;
  result = verify_file(key, *parse_signature(stranger.sign(file, "version:0.24.0")), file.string());
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("the signature was made with another key (key id ")) << result.error();

  // Another key that claims our key id: the key id matches, the signature does not.
  auto forged = *parse_signature(stranger.sign(file, "version:0.24.0"));
  forged.key_id = key.key_id;
  result = verify_file(key, forged, file.string());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "the signature does not match the downloaded file");

  // The trusted comment edited after signing (a downgrade would rename the version).
  signer.sign(file, "version:0.24.0");
  std::string text = read_file(signer.folder() / "last.minisig");
  const auto at = text.find("version:0.24.0");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 14, "version:9.99.0");
  auto edited = parse_signature(base64_of(text));
  ASSERT_TRUE(edited);
  result = verify_file(key, *edited, file.string());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "the trusted comment of the signature was altered");
}

TEST_F(Minisign, ALegacySignatureRefusesATamperedFileAndAnotherKey) {
  const auto key = *parse_public_key(signer.pubkey());
  const auto signature = *parse_signature(signer.sign(file, "version:0.24.0", true));
  ASSERT_TRUE(verify_file(key, signature, file.string()));
  TempDir other_dir;
  const fs::path tampered = tampered_copy(file, other_dir, 299999);
  auto result = verify_file(key, signature, tampered.string());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "the signature does not match the downloaded file");

  Signer stranger;
  auto forged = *parse_signature(stranger.sign(file, "version:0.24.0", true));
  forged.key_id = key.key_id;
  result = verify_file(key, forged, file.string());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "the signature does not match the downloaded file");

  // A signature with its scalar pushed past the group order (s + L) is refused, as libsodium does.
  auto malleated = signature;
  static constexpr unsigned char kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                               0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                               0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    carry += malleated.signature[32 + i] + kOrder[i];
    malleated.signature[32 + i] = static_cast<uint8_t>(carry);
    carry >>= 8;
  }
  EXPECT_FALSE(verify_file(key, malleated, file.string()));
}

// A legacy signature over a download larger than the memory at hand: the file is hashed as it is
// read, never held whole.
TEST(MinisignLegacy, ALargeDownloadIsVerifiedInBoundedMemory) {
#ifdef _WIN32
  GTEST_SKIP() << "bounding the memory of a child needs fork and setrlimit; the Linux tests run this";
#else
  Signer signer;
  TempDir dir;
  const fs::path file = dir / "big.tar.gz";
  {
    std::ofstream out(file, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31 + 7);
    for (int mb = 0; mb < 160; ++mb) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  const auto key = *parse_public_key(signer.pubkey());
  const auto signature = *parse_signature(signer.sign(file, "version:0.24.0", true));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Room for 64 MiB more than the process holds now.
    std::ifstream status("/proc/self/statm");
    unsigned long pages = 0;
    status >> pages;
    const rlim_t limit = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (64u << 20);
    const rlimit bound{limit, limit};
    if (setrlimit(RLIMIT_AS, &bound) != 0) _exit(3);
    try {
      _exit(verify_file(key, signature, file.string()) ? 0 : 1);
    } catch (...) {
      _exit(2);
    }
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: refused, 2: out of memory, 3: no limit set";
#endif
}

TEST(MinisignText, MalformedKeysAndSignaturesAreRefused) {
  Signer signer;
  const std::string pub = read_file(signer.folder() / "key.pub");
  for (const std::string& bad : {std::string(""), std::string("not base64!"), base64_of("just one line\n"),
                                 base64_of(pub.substr(0, pub.size() - 10)), base64_of("untrusted comment: x\nAAAA\n")}) {
    const auto key = parse_public_key(bad);
    ASSERT_FALSE(key) << bad;
    EXPECT_EQ(key.error(), "the update-signing key is not a minisign public key");
  }
  // The key file's own text, without the outer base64, is not the configured form either.
  EXPECT_FALSE(parse_public_key(pub));
  // Windows line ends in the key file are fine.
  std::string crlf;
  for (char c : pub) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_TRUE(parse_public_key(base64_of(crlf)));

  for (const std::string& bad : {std::string(""), std::string("%%%"), base64_of("untrusted comment: x\n"),
                                 base64_of("untrusted comment: x\nRWQ=\ntrusted comment: y\nAAAA\n")}) {
    const auto sig = parse_signature(bad);
    ASSERT_FALSE(sig) << bad;
    EXPECT_EQ(sig.error(), "the signature is not a minisign signature");
  }
}

}  // namespace
