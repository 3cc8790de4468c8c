#include "shell/linux/mimeapps.h"

#include <vector>

namespace shell::mimeapps {
namespace {

constexpr std::string_view kDefaults = "Default Applications";
constexpr std::string_view kAdded = "Added Associations";

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}

std::vector<std::string_view> items(std::string_view list) {
  std::vector<std::string_view> out;
  while (!list.empty()) {
    const auto end = list.find(';');
    if (auto item = trim(list.substr(0, end)); !item.empty()) out.push_back(item);
    if (end == std::string_view::npos) break;
    list.remove_prefix(end + 1);
  }
  return out;
}

struct Line {
  std::string text;  // without its "\n"
  std::string group;
};

std::vector<Line> lines_of(std::string_view text) {
  std::vector<Line> lines;
  std::string group;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (const auto t = trim(line); t.starts_with('[') && t.find(']') != std::string_view::npos) {
      group = std::string(t.substr(1, t.find(']') - 1));
    }
    lines.push_back({std::string(line), group});
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The value of `key` when `line` sets it.
std::optional<std::string_view> value_of(std::string_view line, std::string_view key) {
  const auto eq = line.find('=');
  if (eq == std::string_view::npos || trim(line.substr(0, eq)) != key) return std::nullopt;
  return trim(line.substr(eq + 1));
}

// Makes `key` in `group` hold `wanted(current value)`; true when a line changed or was added.
template <typename Wanted>
bool put(std::vector<Line>& lines, std::string_view group, std::string_view key, Wanted wanted) {
  for (auto& line : lines) {
    if (line.group != group || trim(line.text).starts_with('[')) continue;
    const auto value = value_of(line.text, key);
    if (!value) continue;
    const auto next = wanted(*value);
    if (!next) return false;
    line.text = std::string(key) + "=" + *next;
    return true;
  }
  const auto value = *wanted(std::string_view());
  Line added{std::string(key) + "=" + value, std::string(group)};
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].group == group && trim(lines[i].text).starts_with('[')) {
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(i) + 1, added);
      return true;
    }
  }
  if (!lines.empty() && !trim(lines.back().text).empty()) lines.push_back({"", ""});
  lines.push_back({"[" + std::string(group) + "]", std::string(group)});
  lines.push_back(added);
  return true;
}

}  // namespace

std::optional<std::string> claim(std::string_view text, std::string_view key, std::string_view entry) {
  auto lines = lines_of(text);
  const auto first_is_entry = [&](std::string_view value) {
    const auto listed = items(value);
    return !listed.empty() && listed.front() == entry;
  };
  bool changed = put(lines, kDefaults, key, [&](std::string_view value) -> std::optional<std::string> {
    if (first_is_entry(value)) return std::nullopt;
    return std::string(entry);
  });
  changed |= put(lines, kAdded, key, [&](std::string_view value) -> std::optional<std::string> {
    if (first_is_entry(value)) return std::nullopt;
    std::string list = std::string(entry) + ";";
    for (const auto item : items(value)) {
      if (item != entry) list += std::string(item) + ";";
    }
    return list;
  });
  if (!changed) return std::nullopt;
  std::string out;
  for (const auto& line : lines) out += line.text + "\n";
  return out;
}

}  // namespace shell::mimeapps
