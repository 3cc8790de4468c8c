#include <gtest/gtest.h>

#include "lib.h"
#include "shell/log.h"

using shell::log::Filter;
using shell::log::Level;

TEST(LogFilter, DefaultShowsOwnDebugLinesAndNotOthers) {
  const auto f = Filter::parse(tarvel::kDefaultLogFilter);
  EXPECT_TRUE(f.rejected.empty());
  EXPECT_TRUE(f.enabled(Level::Debug, "tarvel_desktop_lib"));
  EXPECT_TRUE(f.enabled(Level::Debug, "tarvel_desktop_lib::sidecar"));
  EXPECT_FALSE(f.enabled(Level::Trace, "tarvel_desktop_lib::tray"));
  EXPECT_FALSE(f.enabled(Level::Debug, "shell"));
  EXPECT_FALSE(f.enabled(Level::Debug, "glib::Gtk"));
  EXPECT_FALSE(f.enabled(Level::Debug, "tarvel_desktop_library"));  // a prefix is not a parent
  EXPECT_TRUE(f.enabled(Level::Info, "shell::single_instance"));
  EXPECT_TRUE(f.enabled(Level::Warn, "glib::WebKit"));
}

TEST(LogFilter, DirectivesTable) {
  struct Case {
    const char* filter;
    Level level;
    const char* target;
    bool shown;
  } cases[] = {
      {"warn", Level::Info, "anything", false},
      {"warn", Level::Warn, "anything", true},
      {"off", Level::Error, "anything", false},
      {"debug,shell=off", Level::Error, "shell::page", false},
      {"debug,shell=off", Level::Debug, "shells", true},
      {"shell::page=debug", Level::Debug, "shell::page", true},
      {"shell::page=debug", Level::Error, "tarvel_desktop_lib", false},  // no catch-all: nothing else
      {"info,a=trace,a::b=warn", Level::Info, "a::b::c", false},
      {"info,a=trace,a::b=warn", Level::Trace, "a::c", true},
      {"shell", Level::Trace, "shell::x", true},
      {"", Level::Error, "x", true},
      {"", Level::Warn, "x", false},
      {"INFO,Shell=DEBUG", Level::Debug, "Shell", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Filter::parse(c.filter).enabled(c.level, c.target), c.shown)
        << c.filter << " / " << c.target << " / " << static_cast<int>(c.level);
  }
}

TEST(LogFilter, MalformedPartsAreReportedAndIgnored) {
  const auto f = Filter::parse("info, tarvel_desktop_lib=loud ,=debug,shell=debug,bad target");
  EXPECT_EQ(f.rejected, (std::vector<std::string>{"tarvel_desktop_lib=loud", "=debug", "bad target"}));
  EXPECT_TRUE(f.enabled(Level::Debug, "shell"));
  EXPECT_TRUE(f.enabled(Level::Info, "tarvel_desktop_lib"));
  EXPECT_FALSE(f.enabled(Level::Debug, "tarvel_desktop_lib"));
}

TEST(LogLine, NamesLevelAndTargetAndColoursOnlyWhenAsked) {
  const auto plain = shell::log::format_line(Level::Warn, "tarvel_desktop_lib::sidecar", "runner: oops", false);
  EXPECT_NE(plain.find(" WARN  tarvel_desktop_lib::sidecar] runner: oops\n"), std::string::npos) << plain;
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  const auto coloured = shell::log::format_line(Level::Warn, "t", "m", true);
  EXPECT_NE(coloured.find("\x1b[33mWARN"), std::string::npos);
  EXPECT_EQ(shell::log::parse_colour("always"), shell::log::Colour::Always);
  EXPECT_EQ(shell::log::parse_colour("never"), shell::log::Colour::Never);
  EXPECT_EQ(shell::log::parse_colour("sometimes"), shell::log::Colour::Auto);
  EXPECT_EQ(shell::log::parse_colour(nullptr), shell::log::Colour::Auto);
}

TEST(LogLine, ControlCharactersInMessagesAreEscaped) {
  const struct {
    const char* message;
    const char* shown;
  } cases[] = {
      {"\x1b[2J\x1b[31mred", "\\x1b[2J\\x1b[31mred"},
      {"one\nWARN forged line", "one\\x0aWARN forged line"},
      {"back\rover", "back\\x0dover"},
      {"bell\a del\x7f", "bell\\x07 del\\x7f"},
      {"c1 \xc2\x9b" "31m", "c1 \\u009b31m"},
      {"tab\tstays, é and — stay, C:\\path stays", "tab\tstays, é and — stay, C:\\path stays"},
  };
  for (const auto& c : cases) {
    const auto line = shell::log::format_line(Level::Warn, "t", c.message, false);
    const auto message = line.substr(line.find("] ") + 2);
    EXPECT_EQ(message, std::string(c.shown) + "\n") << c.message;
  }
}

TEST(LogLine, LongMessagesAreCutAndSayHowMuch) {
  using shell::log::kMaxMessageBytes;
  const auto message_of = [](const std::string& raw) {
    const auto line = shell::log::format_line(Level::Info, "t", raw, false);
    return line.substr(line.find("] ") + 2);
  };
  // A second launch with 65 535 arguments quoted in one line.
  std::string arguments = "second instance: [";
  for (int i = 0; i < 65535; ++i) arguments += "\"a\", ";
  const auto cut = message_of(arguments);
  EXPECT_LT(cut.size(), kMaxMessageBytes + 64);
  EXPECT_TRUE(cut.starts_with(arguments.substr(0, kMaxMessageBytes))) << cut.substr(0, 80);
  EXPECT_TRUE(cut.ends_with(fmt::format(" [… {} more bytes not shown]\n", arguments.size() - kMaxMessageBytes)))
      << cut.substr(cut.size() - 80);

  // Exactly at the limit nothing is cut; a character across the limit goes whole.
  const std::string full(kMaxMessageBytes, 'x');
  EXPECT_EQ(message_of(full), full + "\n");
  const std::string straddling = std::string(kMaxMessageBytes - 1, 'x') + "é" + "tail";
  EXPECT_EQ(message_of(straddling),
            std::string(kMaxMessageBytes - 1, 'x') + fmt::format(" [… {} more bytes not shown]\n", 6));
}
