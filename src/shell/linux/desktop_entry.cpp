#include "shell/linux/desktop_entry.h"

namespace shell::desktop {

std::string escape_value(std::string_view value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::string exec_argument(std::string_view arg) {
  static constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`=";
  std::string quoted;
  const bool needs_quotes = arg.empty() || arg.find_first_of(reserved) != std::string_view::npos;
  for (char c : arg) {
    if (c == '%') {
      quoted += "%%";
      continue;
    }
    if (needs_quotes && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted += '\\';
    quoted += c;
  }
  if (needs_quotes) quoted = "\"" + quoted + "\"";
  // The Exec value is itself a string value, so its backslashes are escaped once more.
  return escape_value(quoted);
}

std::string scheme_handler_entry(std::string_view name, std::string_view executable,
                                 const std::vector<std::string>& schemes) {
  std::string mime;
  for (const auto& s : schemes) mime += "x-scheme-handler/" + s + ";";
  std::string entry = "[Desktop Entry]\nType=Application\n";
  entry += "Name=" + escape_value(name) + "\n";
  entry += "Exec=" + exec_argument(executable) + " %u\n";
  entry += "Terminal=false\nNoDisplay=true\n";
  entry += "MimeType=" + mime + "\n";
  return entry;
}

}  // namespace shell::desktop
