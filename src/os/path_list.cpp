/*
 * Splits a folder list, joins one and appends a relative path, each under the rule set passed in.
 * Joining refuses entries that splitting could not read back, so a joined list splits into the
 * same non-empty entries.
 */
#include "os/path_list.h"

#include <fmt/format.h>

namespace tarvel::os {

std::vector<std::string> split_path_list(std::string_view text, PathRules rules) {
  std::vector<std::string> entries;
  std::string current;
  auto finish = [&] {
    if (!current.empty()) entries.push_back(std::move(current));
    current.clear();
  };
  if (rules == PathRules::Posix) {
    for (char c : text) {
      if (c == ':') {
        finish();
      } else {
        current += c;
      }
    }
  } else {
    bool quoted = false;
    for (char c : text) {
      if (c == '"') {
        // Quotes may open or close anywhere in an entry: "a;b";c gives a;b and c. After an
        // unclosed quote, later separators stay text.
        quoted = !quoted;
      } else if (c == ';' && !quoted) {
        finish();
      } else {
        current += c;
      }
    }
  }
  finish();
  return entries;
}

std::expected<std::string, std::string> join_path_list(const std::vector<std::string>& entries, PathRules rules) {
  std::string joined;
  bool first = true;
  for (const auto& entry : entries) {
    if (entry.empty()) continue;
    if (!first) joined += rules == PathRules::Posix ? ':' : ';';
    // Cleared only once an entry is kept, so leading empty ones add no separator: "", a, b gives
    // a:b on POSIX.
    first = false;
    if (rules == PathRules::Posix) {
      if (entry.find(':') != std::string::npos) {
        return std::unexpected(fmt::format("path entry holds the separator \":\": {}", entry));
      }
      joined += entry;
    } else {
      if (entry.find('"') != std::string::npos) {
        return std::unexpected(fmt::format("path entry holds a double quote: {}", entry));
      }
      if (entry.find(';') != std::string::npos) {
        joined += '"';
        joined += entry;
        joined += '"';
      } else {
        joined += entry;
      }
    }
  }
  return joined;
}

std::string join_folder(std::string_view base, std::string_view relative, PathRules rules) {
  std::string out(base);
  // An empty base gets no separator, so the result stays relative.
  const bool has_separator =
      !out.empty() && (out.back() == '/' || (rules == PathRules::Windows && out.back() == '\\'));
  if (!out.empty() && !has_separator) out += rules == PathRules::Posix ? '/' : '\\';
  out += relative;
  return out;
}

}  // namespace tarvel::os
