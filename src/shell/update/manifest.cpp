#include "shell/update/manifest.h"

#include <nlohmann/json.hpp>

#include "shell/json_depth.h"

namespace shell::update {
namespace {

using Json = nlohmann::json;

// How much of the `platforms` object an error shows.
constexpr size_t kShownPlatforms = 400;
// Deeper manifests are refused before they are parsed (bounded recursion).
constexpr size_t kMaxDepth = 64;

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

std::string shown(const Json& value) {
  std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  if (text.size() > kShownPlatforms) {
    size_t cut = kShownPlatforms;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
    text.resize(cut);
    text += "…";
  }
  return text;
}

std::string not_text(std::string_view name, std::string_view where) {
  return "the `" + std::string(name) + "` field " + std::string(where) + " is not text";
}

// An optional text member: none when missing or null.
std::expected<std::optional<std::string>, std::string> optional_text(const Json& object, const char* name,
                                                                     std::string_view where) {
  const auto it = object.find(name);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) return std::unexpected(not_text(name, where));
  return it->get<std::string>();
}

// `url` and `signature` of the top level or of a platform entry.
std::expected<void, std::string> download_entry(const Json& object, std::string_view where, Release& release) {
  const std::pair<const char*, std::string*> fields[] = {{"url", &release.url}, {"signature", &release.signature}};
  for (const auto& [name, field] : fields) {
    auto value = optional_text(object, name, where);
    if (!value) return std::unexpected(value.error());
    if (!*value || (*value)->empty()) {
      return std::unexpected("the `" + std::string(name) + "` field was not set " + std::string(where));
    }
    *field = std::move(**value);
  }
  return {};
}

std::expected<void, std::string> platform_entry(const Json& platforms, const Target& target, Release& release) {
  if (!platforms.is_object()) return std::unexpected(std::string("the `platforms` field of the updater response is not an object"));
  const auto keys = platform_keys(target);
  for (const auto& key : keys) {
    const auto it = platforms.find(key);
    if (it == platforms.end()) continue;
    const std::string where = "for the platform `" + key + "`";
    if (!it->is_object()) return std::unexpected("the entry " + where + " is not an object");
    return download_entry(*it, where, release);
  }
  std::string names;
  for (const auto& key : keys) names += (names.empty() ? "`" : ", `") + key + "`";
  return std::unexpected("none of the platforms " + names + " was found in the response `platforms` object: " +
                         shown(platforms));
}

}  // namespace

std::string endpoint_url(std::string_view configured, std::string_view current_version, const Target& target) {
  std::string url(configured);
  const std::pair<std::string_view, std::string_view> values[] = {{"current_version", current_version},
                                                                   {"target", target.os},
                                                                   {"arch", target.arch},
                                                                   {"bundle_type", target.bundle_type}};
  for (const auto& [name, value] : values) {
    const std::string n(name);
    replace_all(url, "{{" + n + "}}", value);
    replace_all(url, "%7B%7B" + n + "%7D%7D", value);
    replace_all(url, "%7b%7b" + n + "%7d%7d", value);
  }
  return url;
}

std::vector<std::string> platform_keys(const Target& target) {
  const std::string base = target.os + "-" + target.arch;
  if (target.bundle_type.empty()) return {base};
  return {base + "-" + target.bundle_type, base};
}

bool is_rfc3339(std::string_view s) {
  // full-date "T" partial-time time-offset, e.g. 2026-12-01T10:00:00.25+01:00
  auto digits = [&](size_t at, size_t n, int& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int year, month, day, hour, minute, second;
  if (!digits(0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(5, 2, month) || s[7] != '-' ||
      !digits(8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digits(11, 2, hour) || s[13] != ':' ||
      !digits(14, 2, minute) || s[16] != ':' || !digits(17, 2, second)) {
    return false;
  }
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1]) return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && day == 29 && !leap) return false;
  if (hour > 23 || minute > 59 || second > 60) return false;
  size_t at = 19;
  if (s[at] == '.') {
    const size_t start = ++at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    if (at == start) return false;
  }
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) return at + 1 == s.size();
  int off_hour, off_minute;
  return at + 6 == s.size() && (s[at] == '+' || s[at] == '-') && digits(at + 1, 2, off_hour) && s[at + 3] == ':' &&
         digits(at + 4, 2, off_minute) && off_hour <= 23 && off_minute <= 59;
}

std::expected<std::optional<Release>, std::string> parse_manifest(std::string_view body, const Version& current,
                                                                   const Target& target) {
  if (json_nesting_depth(body) > kMaxDepth) return std::unexpected(std::string("the update manifest is nested too deeply"));
  const Json manifest = Json::parse(body, nullptr, false);
  if (manifest.is_discarded()) return std::unexpected(std::string("the update manifest is not valid JSON"));
  if (!manifest.is_object()) return std::unexpected(std::string("the update manifest is not a JSON object"));
  constexpr std::string_view kWhere = "of the updater response";

  Release release;
  const auto version_text = optional_text(manifest, "version", kWhere);
  if (!version_text) return std::unexpected(version_text.error());
  if (!*version_text) return std::unexpected(std::string("the `version` field was not set on the updater response"));
  const auto version = Version::parse(**version_text);
  if (!version) return std::unexpected("invalid value for `version`: " + **version_text);
  release.version = *version;

  auto notes = optional_text(manifest, "notes", kWhere);
  if (!notes) return std::unexpected(notes.error());
  release.notes = std::move(*notes);

  if (const auto it = manifest.find("pub_date"); it != manifest.end() && !it->is_null()) {
    if (!it->is_string() || !is_rfc3339(it->get_ref<const std::string&>())) {
      return std::unexpected("invalid value for `pub_date`: " +
                             (it->is_string() ? it->get<std::string>() : shown(*it)));
    }
    release.pub_date = it->get<std::string>();
  }

  if (!(release.version > current)) return std::nullopt;

  if (const auto it = manifest.find("platforms"); it != manifest.end() && !it->is_null()) {
    if (auto entry = platform_entry(*it, target, release); !entry) return std::unexpected(entry.error());
  } else if (auto entry = download_entry(manifest, "on the updater response", release); !entry) {
    return std::unexpected(entry.error());
  }
  return release;
}

}  // namespace shell::update
