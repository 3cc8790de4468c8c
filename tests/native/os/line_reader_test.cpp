/*
 * Feeds bytes through a real pipe into a LineReader and compares the lines that come out, then
 * checks the text helpers that work on single lines: UTF-8 validity, trimming, printable output
 * and JSON nesting depth. The pipe tests share one helper, which writes from a second thread and
 * collects lines until the reader has no more. Varying the size of the writes moves the places
 * where a line, or its "\r\n", may be cut between two reads.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "os/line_reader.h"
#include "shell/json_depth.h"

using tarvel::os::LineReader;

namespace {

struct ReadLine {
  std::string text;
  bool too_long;
  // Counts the line's bytes without its line end, also for a line over the limit, whose text is
  // expected to be empty.
  size_t length;
  // Compares all three fields, so a line over the limit that still carries text, or a wrong count,
  // fails the test.
  bool operator==(const ReadLine&) const = default;
};

// GoogleTest prints values through this when a comparison fails.
std::ostream& operator<<(std::ostream& os, const ReadLine& l) {
  return os << (l.too_long ? "<too long " + std::to_string(l.length) + ">" : "\"" + l.text + "\"");
}

// Writes `bytes` into a real pipe from another thread, in pieces of `piece` bytes, and reads the
// lines back through a LineReader.
std::vector<ReadLine> read_through_pipe(const std::string& bytes, size_t max_line = 64u << 20, size_t piece = 4096,
                                        size_t* capacity_after = nullptr) {
  int fds[2];
  // EXPECT and not ASSERT, because GoogleTest's ASSERT macros return without a value and this
  // function returns one.
  EXPECT_EQ(::pipe(fds), 0);
  // Writing has to run beside the reading: a pipe holds a limited number of bytes, so a line of
  // several megabytes would block a single thread for good. Closing the write end afterwards is
  // what lets the reader see the end of input.
  std::thread writer([&] {
    for (size_t at = 0; at < bytes.size(); at += piece) {
      const size_t n = std::min(piece, bytes.size() - at);
      size_t done = 0;
      // A write may take fewer bytes than it was offered, so the rest of the piece is offered
      // again from where it stopped.
      while (done < n) {
        const ssize_t w = ::write(fds[1], bytes.data() + at + done, n - done);
        if (w <= 0) {
          ADD_FAILURE() << "write to the pipe failed";
          break;
        }
        done += static_cast<size_t>(w);
      }
    }
    ::close(fds[1]);
  });
  std::vector<ReadLine> lines;
  LineReader reader(fds[0], max_line);
  while (auto line = reader.next()) lines.push_back({std::string(line->text), line->too_long, line->length});
  writer.join();
  // Taken after the last line, while the reader still exists, so it shows what the buffer kept and
  // not its peak.
  if (capacity_after) *capacity_after = reader.buffer_capacity();
  ::close(fds[0]);
  return lines;
}

ReadLine text(std::string t) { return {t, false, t.size()}; }
ReadLine too_long(size_t n) { return {"", true, n}; }

}  // namespace

TEST(LineReader, SplitsAtNewlinesAndDropsCarriageReturns) {
  struct Case {
    std::string bytes;
    std::vector<ReadLine> lines;
  } cases[] = {
      {"a\nb\n", {text("a"), text("b")}},
      {"a\r\nb\r\n", {text("a"), text("b")}},
      {"\n\n", {text(""), text("")}},
      {"a\r\r\n", {text("a\r")}},               // only one "\r" belongs to the line end
      {"a\rb\n", {text("a\rb")}},               // a "\r" inside a line stays
      {"whole\nhalf", {text("whole"), text("half")}},  // a writer that dies mid-line
      {"", {}},
      {"\r\n", {text("")}},
  };
  for (const auto& c : cases) {
    // One-byte writes can part a "\r" from its "\n". The size bounds each write, not each read, as
    // the pipe may join several pieces.
    for (size_t piece : {size_t(1), size_t(3), size_t(4096)}) {
      EXPECT_EQ(read_through_pipe(c.bytes, 64u << 20, piece), c.lines) << "piece " << piece;
    }
  }
}

TEST(LineReader, LongLinesPassWholeAndMemoryIsGivenBack) {
  // 4 MiB, well under the 64 MiB limit used here, so the line must arrive as text and not as a
  // count.
  const std::string big(4u << 20, 'x');
  size_t capacity = 0;
  const auto lines = read_through_pipe("before\n" + big + "\nafter\n", 64u << 20, 65536, &capacity);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], text("before"));
  EXPECT_EQ(lines[1].text.size(), big.size());
  EXPECT_EQ(lines[1].text, big);
  EXPECT_EQ(lines[2], text("after"));
  EXPECT_LT(capacity, 1u << 20) << "the buffer kept the long line's memory";
}

TEST(LineReader, LinesOverTheLimitAreCountedAndReadingGoesOn) {
  const std::string over(100000, 'y');
  // The count leaves out the "\r\n": 100000, not 100001. The second long line has no line end at
  // all and must still be reported at the end of input.
  const auto lines = read_through_pipe("ok\n" + over + "\r\nnext\n" + over, 50000);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], text("ok"));
  EXPECT_EQ(lines[1], too_long(over.size()));
  EXPECT_EQ(lines[2], text("next"));
  EXPECT_EQ(lines[3], too_long(over.size()));
}

TEST(LineReader, TheLimitHoldsHoweverTheBytesArrive) {
  struct Case {
    std::string bytes;
    ReadLine line;
  } cases[] = {
      {"abcdef\n", too_long(6)},  // whole, line end and all, in one read
      {"abcdef\r\n", too_long(6)},
      {"abcdef", too_long(6)},
      {"abcde\n", text("abcde")},
      {"abcde\r\n", text("abcde")},  // the "\r" is the line end's, not the line's
      {"abcd\r\r\n", text("abcd\r")},
      {"abcde\r", too_long(6)},  // no "\n" follows: the "\r" is the line's
  };
  for (const auto& c : cases) {
    // With a limit of 5, pieces of 6 can deliver "abcde\r" first. That is six bytes, but whether
    // the line is too long depends on the next one: a "\n" makes it five, the end of input makes
    // it six.
    for (size_t piece : {size_t(1), size_t(5), size_t(6), size_t(4096)}) {
      EXPECT_EQ(read_through_pipe(c.bytes, 5, piece), std::vector<ReadLine>{c.line})
          << testing::PrintToString(c.bytes) << " in pieces of " << piece;
    }
  }
}

TEST(LineReader, EndsOnReadError) {
  // Reading from descriptor -1 fails at once, and the failure must look like the end of input
  // instead of being retried forever.
  LineReader reader(-1);
  EXPECT_FALSE(reader.next());
}

TEST(LineText, Utf8Validity) {
  struct Case {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii, long enough to take the eight-byte path", true},
      {"\xC3\xA9", true},                    // é
      {"\xE2\x9C\x93", true},                // ✓
      {"\xF0\x9F\x98\x80", true},            // 😀
      {"\xF4\x8F\xBF\xBF", true},            // U+10FFFF
      {"\xFF", false},
      {"\xC3", false},                       // cut short
      {"\xC0\xAF", false},                   // overlong "/"
      {"\xE0\x80\xAF", false},               // overlong
      {"\xED\xA0\x80", false},               // a surrogate
      {"\xF4\x90\x80\x80", false},           // over U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"abcdefgh\x80", false},               // a continuation byte on its own, after the fast path
      {"\xE2\x9C", false},
      {"ok \xE2\x9C\x93 then \xFE", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tarvel::os::valid_utf8(c.bytes), c.valid) << tarvel::os::show_bytes(c.bytes);
}

TEST(LineText, TrimsUnicodeWhiteSpace) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  {\"a\":1}  ", "{\"a\":1}"},
      {"\t\r\x0b\x0c x \n", "x"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},          // no-break space, ideographic space
      {"\xE2\x80\x83 a b \xE2\x80\xA8", "a b"},  // em space, line separator
      {"   ", ""},
      {"", ""},
      {"\xC3\xA9", "\xC3\xA9"},                // é is not white space
      {"\xE2\x9C\x93 ", "\xE2\x9C\x93"},
  };
  for (const auto& c : cases) EXPECT_EQ(tarvel::os::trim_white_space(c.in), c.out) << tarvel::os::show_bytes(c.in);
}

TEST(LineText, ShowsBytesSafely) {
  // The backslash is doubled as well, so a literal backslash in the input can't be mistaken for
  // the start of an escape.
  EXPECT_EQ(tarvel::os::show_bytes("ok \xFF\xFE\x1b[31m\\"), "ok \\xff\\xfe\\x1b[31m\\\\");
  EXPECT_EQ(tarvel::os::show_bytes(std::string(300, 'a'), 4), "aaaa… (300 bytes)");
}

TEST(LineText, NestingDepth) {
  EXPECT_EQ(shell::json_nesting_depth("42"), 0u);
  // The object, the array, the inner object and the empty array each add one level.
  EXPECT_EQ(shell::json_nesting_depth("{\"a\":[1,{\"b\":[]}]}"), 4u);
  // The escaped quote doesn't end the string either, so the two brackets after it are still text.
  EXPECT_EQ(shell::json_nesting_depth("{\"a\":\"[[[[\\\"[[\"}"), 1u);  // brackets inside strings do not count
  EXPECT_EQ(shell::json_nesting_depth(std::string(1000, '[') + std::string(1000, ']')), 1000u);
}
