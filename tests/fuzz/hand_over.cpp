// The second launch's hand-over message: decoding is exact (a decoded message encodes to the
// same bytes), and encoding then decoding loses nothing.
#include "fuzz_support.h"
#include "shell/linux/single_instance.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto bytes = fuzz::text(data, size);
  const auto decoded = shell::decode_hand_over(bytes);
  if (!decoded) {
    fuzz::check(!decoded.error().empty(), "a refused message without a reason");
    return 0;
  }
  fuzz::check(shell::encode_hand_over(*decoded) == bytes, "a decoded message encodes to other bytes");
  const auto again = shell::decode_hand_over(shell::encode_hand_over(*decoded));
  fuzz::check(again && again->cwd == decoded->cwd && again->args == decoded->args, "encoding loses a part");
  return 0;
}
