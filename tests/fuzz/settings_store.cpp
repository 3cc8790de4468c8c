// The settings file `tarvel.json`: a file holding a JSON object reads as that object and stays in
// place; anything else reads as empty and is kept aside as "<path>.corrupt", never lost.
#include <sys/stat.h>
#include <unistd.h>

#include "fuzz_support.h"
#include "shell/json_depth.h"
#include "shell/store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto input = fuzz::text(data, size);
  const std::string path = fuzz::write_scratch("tarvel.json", input);
  const std::string corrupt = path + ".corrupt";
  ::unlink(corrupt.c_str());

  const auto read = shell::read_store_file(path);
  fuzz::check(read.has_value(), "a readable file was reported unreadable");
  fuzz::check(read->is_object(), "the store is not an object");

  const auto parsed = shell::Json::parse(input, nullptr, false);
  struct stat info {};
  if (shell::json_nesting_depth(input) <= 64 && parsed.is_object()) {
    fuzz::check(*read == parsed, "an object file read as something else");
    fuzz::check(::stat(path.c_str(), &info) == 0, "a good file was moved");
  } else if (!parsed.is_object()) {
    fuzz::check(read->empty(), "a file without an object read as values");
    fuzz::check(::stat(corrupt.c_str(), &info) == 0 && ::stat(path.c_str(), &info) != 0,
                "a file that is not an object was not kept aside");
  }
  // The values the page will see again after a save.
  fuzz::check(shell::Json::parse(read->dump()) == *read, "the store's values do not survive a save");
  return 0;
}
