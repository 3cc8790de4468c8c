#include "shell/random.h"

#include <windows.h>
#include <bcrypt.h>

#include <fmt/format.h>

#include <stdexcept>
#include <vector>

namespace shell {

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> buffer(bytes);
  if (BCryptGenRandom(nullptr, buffer.data(), static_cast<ULONG>(buffer.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
    throw std::runtime_error("no random bytes from the system");
  }
  std::string hex;
  hex.reserve(bytes * 2);
  for (const auto b : buffer) hex += fmt::format("{:02x}", b);
  return hex;
}

}  // namespace shell
