// The line reader over a real descriptor: the first input byte chooses the line limit (small
// ones, and ones around the reader's 8 KiB reads), the rest is the stream. Every line comes back
// in order, as its text when it fits the limit and as its length alone when it does not.
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fuzz_support.h"
#include "os/line_reader.h"

namespace {

// The stream's lines as the reader promises them: split at "\n", one "\r" before it dropped, a
// last line without "\n" kept.
std::vector<std::string_view> lines_of(std::string_view stream) {
  std::vector<std::string_view> lines;
  while (!stream.empty()) {
    const size_t end = stream.find('\n');
    std::string_view line = stream.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    stream.remove_prefix(end == std::string_view::npos ? stream.size() : end + 1);
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t limit = data[0] < 128 ? 1 + data[0] % 64 : (data[0] - 127) * 128;
  const auto stream = fuzz::text(data + 1, size - 1);
  const int fd = ::memfd_create("line-reader-fuzz", MFD_CLOEXEC);
  if (fd < 0) fuzz::fail("memfd_create");
  if (!stream.empty() && ::write(fd, stream.data(), stream.size()) != static_cast<ssize_t>(stream.size())) {
    fuzz::fail("short write");
  }
  ::lseek(fd, 0, SEEK_SET);

  const auto expected = lines_of(stream);
  tarvel::os::LineReader reader(fd, limit);
  size_t count = 0;
  while (const auto line = reader.next()) {
    fuzz::check(count < expected.size(), "more lines than the stream has");
    const auto want = expected[count++];
    if (want.size() > limit) {
      fuzz::check(line->too_long, "a line longer than the limit came back as text");
      fuzz::check(line->text.empty(), "a line over the limit has text");
      fuzz::check(line->length == want.size(), "a line over the limit has the wrong length");
    } else {
      fuzz::check(!line->too_long, "a line within the limit was called too long");
      fuzz::check(line->text == want, "a line differs from the stream");
    }
  }
  ::close(fd);
  fuzz::check(count == expected.size(), "fewer lines than the stream has");
  return 0;
}
