/*
 * Checks how separate arguments become one Windows command line: first the quoting of single
 * arguments, then a whole line, in which the program name follows the same quoting as its
 * arguments.
 */
#include <gtest/gtest.h>

#include "os/command_line.h"

using tarvel::os::quote_windows_argument;
using tarvel::os::windows_command_line;

TEST(WindowsCommandLine, QuotesWhatTheRuntimeWouldSplitOrChange) {
  const struct {
    std::string argument, written;
  } cases[] = {
      {"start", "start"},
      {"C:\\Tarvel\\runner\\cli.js", "C:\\Tarvel\\runner\\cli.js"},  // backslashes alone are literal
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\there\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\Program Files\\", "\"C:\\Program Files\\\\\""},  // a trailing backslash must not eat the quote
      {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},                    // backslashes before a quote are doubled
      {"a\\b c", "\"a\\b c\""},
  };
  // With two backslashes before a quote, five come out: each of the two is doubled and one more
  // escapes the quote. Backslashes before an ordinary character, as in the last case, stay single.
  for (const auto& c : cases) EXPECT_EQ(quote_windows_argument(c.argument), c.written) << c.argument;
}

TEST(WindowsCommandLine, ProgramAndArgumentsSeparatedByOneBlank) {
  EXPECT_EQ(windows_command_line("C:\\Program Files\\Tarvel\\bun.exe", {"C:\\app\\cli.js", "start"}),
            "\"C:\\Program Files\\Tarvel\\bun.exe\" C:\\app\\cli.js start");
  EXPECT_EQ(windows_command_line("taskkill", {"/PID", "42", "/T", "/F"}), "taskkill /PID 42 /T /F");
}
