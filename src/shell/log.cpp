#include "shell/log.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>

#include "shell/log_platform.h"

namespace shell::log {
namespace {

std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

std::optional<Level> parse_level(std::string_view s) {
  std::string lower;
  for (char c : s) lower += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  if (lower == "off") return Level::Off;
  if (lower == "error") return Level::Error;
  if (lower == "warn") return Level::Warn;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!(alnum || c == '_' || c == ':' || c == '-' || c == '.')) return false;
  }
  return true;
}

bool target_matches(std::string_view directive, std::string_view target) {
  if (directive.empty()) return true;
  if (!target.starts_with(directive)) return false;
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

struct State {
  Filter filter = Filter::parse("info");
  bool colour = false;
  std::mutex write_lock;
};

State& state() {
  static State s;
  return s;
}

const char* level_name(Level l) {
  switch (l) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN ";
    case Level::Info: return "INFO ";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
  }
  return "?    ";
}

const char* level_colour(Level l) {
  switch (l) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    default: return "\x1b[35m";
  }
}

}  // namespace

Filter Filter::parse(std::string_view text) {
  Filter f;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t comma = text.find(',', start);
    const std::string part =
        trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    start = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    if (part.empty()) continue;
    const auto eq = part.find('=');
    if (eq == std::string::npos) {
      if (auto level = parse_level(part)) {
        f.directives.push_back({"", *level});
      } else if (valid_target(part)) {
        f.directives.push_back({part, Level::Trace});
      } else {
        f.rejected.push_back(part);
      }
      continue;
    }
    const std::string target = trim(std::string_view(part).substr(0, eq));
    const auto level = parse_level(trim(std::string_view(part).substr(eq + 1)));
    if (!valid_target(target) || !level) {
      f.rejected.push_back(part);
      continue;
    }
    f.directives.push_back({target, *level});
  }
  return f;
}

bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives) {
    if (!target_matches(d.target, target)) continue;
    // Later directives for the same target win, as with a repeated key.
    if (!best || d.target.size() >= best->target.size()) best = &d;
  }
  // No directive at all means errors only; directives that all miss mean nothing.
  const Level threshold = best ? best->level : (directives.empty() ? Level::Error : Level::Off);
  return level != Level::Off && static_cast<int>(level) <= static_cast<int>(threshold);
}

Colour parse_colour(const char* value) {
  if (!value) return Colour::Auto;
  const std::string_view v = value;
  if (v == "always") return Colour::Always;
  if (v == "never") return Colour::Never;
  return Colour::Auto;
}

void init(std::string_view default_filter, const char* filter_env, const char* style_env) {
  auto& s = state();
  const char* env = filter_env ? std::getenv(filter_env) : nullptr;
  s.filter = Filter::parse(env ? std::string_view(env) : default_filter);
  for (const auto& part : s.filter.rejected) {
    std::fprintf(stderr, "warning: invalid logging directive '%s', ignoring it\n", part.c_str());
  }
  switch (parse_colour(style_env ? std::getenv(style_env) : nullptr)) {
    case Colour::Always: s.colour = true; break;
    case Colour::Never: s.colour = false; break;
    case Colour::Auto: s.colour = platform::colour_by_default(); break;
  }
  platform::route_toolkit_messages();
}

bool enabled(Level level, std::string_view target) { return state().filter.enabled(level, target); }

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[++i]));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string cap_message(std::string_view text) {
  if (text.size() <= kMaxMessageBytes) return std::string(text);
  // Cut before a UTF-8 continuation byte, never inside a character.
  size_t keep = kMaxMessageBytes;
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xc0) == 0x80) --keep;
  return fmt::format("{} [… {} more bytes not shown]", text.substr(0, keep), text.size() - keep);
}

std::string format_line(Level level, std::string_view target, std::string_view raw, bool colour) {
  const std::string message = escape_controls(cap_message(raw));
  using namespace std::chrono;
  const auto now = system_clock::now();
  const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  const std::time_t t = system_clock::to_time_t(now);
  const std::tm tm = platform::utc(t);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
  if (colour) {
    return fmt::format("[{}.{:03}Z {}{}\x1b[0m {}] {}\n", stamp, ms, level_colour(level), level_name(level),
                       target, message);
  }
  return fmt::format("[{}.{:03}Z {} {}] {}\n", stamp, ms, level_name(level), target, message);
}

void write(Level level, std::string_view target, std::string_view message) {
  auto& s = state();
  const std::string line = format_line(level, target, message, s.colour);
  std::lock_guard lock(s.write_lock);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace shell::log
