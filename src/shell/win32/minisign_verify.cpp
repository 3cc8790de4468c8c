// Checking minisign signatures on Windows: not written yet (an Ed25519 verifier is to come).
// Nothing can pass unverified: every check fails, so no download is ever installed.
#include "shell/update/minisign.h"

namespace shell::update {

std::expected<std::string, std::string> verify_file(const PublicKey&, const Signature&, const std::string&) {
  return std::unexpected(std::string("verifying update signatures is not available on Windows yet"));
}

}  // namespace shell::update
