/*
 * Turns a waiting count into badge and spoken text: 12 gives "9+" but "12 waiting".
 */
#include "shell/window_attention.h"

namespace shell {

std::string attention_badge(std::uint64_t count) {
  if (count == 0) return {};
  return count > 9 ? "9+" : std::to_string(count);
}

std::string attention_description(std::uint64_t count) {
  return count == 0 ? std::string() : std::to_string(count) + " waiting";
}

}  // namespace shell
