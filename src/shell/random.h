#pragma once
// Random bytes from the system's secure source (Linux: getrandom; Windows: BCryptGenRandom).
#include <cstddef>
#include <string>

namespace shell {

// `bytes` random bytes as lower-case hex; throws std::runtime_error when the system has none.
std::string random_hex(std::size_t bytes);

}  // namespace shell
