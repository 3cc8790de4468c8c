#pragma once
// A small target-based logger writing to stderr.
//
// Filter syntax: comma-separated directives, each `level`, `target` or `target=level`, where
// level is one of off, error, warn, info, debug, trace. A target matches itself and every
// target below it ("a" matches "a" and "a::b", not "ab"); the longest matching directive wins.
#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

namespace shell::log {

enum class Level { Off = 0, Error, Warn, Info, Debug, Trace };

struct Directive {
  std::string target;  // empty: every target
  Level level;
};

struct Filter {
  std::vector<Directive> directives;
  // Parts that could not be understood; they are reported and ignored.
  std::vector<std::string> rejected;

  static Filter parse(std::string_view text);
  bool enabled(Level level, std::string_view target) const;
};

enum class Colour { Auto, Always, Never };
Colour parse_colour(const char* value);

// Installs the process-wide filter: the value of `filter_env` when set, else `default_filter`.
// Rejected filter parts are reported on stderr. Also routes GLib's own messages through the
// logger under targets "glib::<domain>".
void init(std::string_view default_filter, const char* filter_env, const char* style_env);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

// `text` with its control characters (C0 but tab, DEL, and C1 as UTF-8) written as \xNN or
// \uNNNN, so that nothing a message quotes can move the cursor, recolour or forge lines.
std::string escape_controls(std::string_view text);

// A message longer than this is cut (at a character boundary) and says how much was left out:
// a line that quotes whatever it was given (a second launch's arguments, a runner's output) stays
// readable, and the log cannot be made to grow by megabytes a line.
constexpr size_t kMaxMessageBytes = 8192;
std::string cap_message(std::string_view text);

// Formats one line, its message capped and its message's control characters escaped; exposed for tests.
std::string format_line(Level level, std::string_view target, std::string_view message, bool colour);

template <typename... Args>
void emit(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (!enabled(level, target)) return;
  write(level, target, fmt::format(f, std::forward<Args>(args)...));
}

template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::Error, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::Warn, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::Info, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::Debug, target, f, std::forward<Args>(args)...);
}

}  // namespace shell::log
