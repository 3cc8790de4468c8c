#pragma once
// Reading a child's output line by line, and the checks a line goes through before anyone
// looks at its content.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarvel::os {

struct Line {
  // The line without its "\n" and without a "\r" before it. Valid until the next call to next().
  std::string_view text;
  // The line was longer than the reader's limit: `text` is empty and `length` counts its bytes.
  bool too_long = false;
  size_t length = 0;
};

// Reads a descriptor through an 8 KiB buffer. A line ends at "\n"; the bytes after the last
// "\n" make a last line at end of file. Memory grows with the longest line read (up to the
// limit) and is given back after a long line.
class LineReader {
 public:
  explicit LineReader(int fd, size_t max_line = 64u << 20) : fd_(fd), max_line_(max_line) {}

  // The next line, or nothing at end of file or on a read error.
  std::optional<Line> next();

  size_t buffer_capacity() const { return buffer_.capacity(); }

 private:
  bool fill();
  // The line from start_ to `stop`, or its length alone when it went over the limit.
  Line finish(const char* data, size_t stop);

  int fd_;
  size_t max_line_;
  std::string buffer_;
  size_t start_ = 0;  // first byte of the line being read
  size_t scan_ = 0;   // where the search for "\n" resumes
  bool ended_ = false;
  bool discarding_ = false;  // inside a line that went over the limit
  size_t discarded_ = 0;
};

// Whether `bytes` is well-formed UTF-8 (no overlong forms, surrogates or values over U+10FFFF).
bool valid_utf8(std::string_view bytes);

// `text` (valid UTF-8) without Unicode white space at either end.
std::string_view trim_white_space(std::string_view text);

// `bytes` made safe for a log line: printable ASCII as it is, a backslash doubled, anything else
// as \xNN; at most `limit` bytes are shown, then "… (N bytes)".
std::string show_bytes(std::string_view bytes, size_t limit = 256);


}  // namespace tarvel::os
