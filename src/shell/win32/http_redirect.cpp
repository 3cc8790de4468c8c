#include "shell/win32/http_redirect.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "shell/url.h"

namespace shell::win32_http {
namespace {

bool has_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (const char c : s) {
    if (c == ':') return true;
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

// RFC 3986 §5.2.4.
std::string remove_dot_segments(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 1;  // paths here always begin with '/'
  while (start <= path.size()) {
    const auto end = std::min(path.find('/', start), path.size());
    const auto segment = path.substr(start, end - start);
    const bool last = end == path.size();
    if (segment == "..") {
      if (!out.empty()) out.pop_back();
      if (last) out.emplace_back("");
    } else if (segment == ".") {
      if (last) out.emplace_back("");
    } else {
      out.push_back(segment);
    }
    start = end + 1;
  }
  std::string result;
  for (const auto s : out) result += "/" + std::string(s);
  return result.empty() ? "/" : result;
}

std::string without_fragment(std::string_view s) { return std::string(s.substr(0, s.find('#'))); }

bool equal_ignoring_case_prefix(std::string_view name, std::string_view prefix) {
  return name.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), name.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

std::string origin_of(std::string_view url) {
  const auto parsed = parse_url(url);
  return parsed ? parsed->origin() : "null";
}

}  // namespace

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string resolve_location(std::string_view base_text, std::string_view location_text) {
  const std::string location = without_fragment(location_text);
  if (has_scheme(location)) return location;
  const auto base = parse_url(base_text);
  if (!base) return location;
  if (location.starts_with("//")) return base->scheme + ":" + location;
  const std::string origin = base->origin();
  if (location.starts_with("/")) {
    const auto query = location.find('?');
    return origin + remove_dot_segments(location.substr(0, query)) +
           (query == std::string::npos ? "" : location.substr(query));
  }
  const std::string base_path = base->path.empty() ? "/" : base->path;
  if (location.empty()) return origin + base_path + (base->query ? "?" + *base->query : "");
  if (location.starts_with("?")) return origin + base_path + location;
  const auto query = location.find('?');
  const std::string directory = base_path.substr(0, base_path.rfind('/') + 1);
  return origin + remove_dot_segments(directory + location.substr(0, query)) +
         (query == std::string::npos ? "" : location.substr(query));
}

void follow_redirect(Hop& hop, long status, std::string_view first_origin, std::string_view target) {
  if (origin_of(target) != first_origin) hop.headers.clear();
  if ((status == 303 && hop.method != "HEAD") || ((status == 301 || status == 302) && hop.method == "POST")) {
    hop.method = "GET";
    hop.body.reset();
    std::erase_if(hop.headers, [](const auto& h) { return equal_ignoring_case_prefix(h.first, "content-"); });
  }
}

}  // namespace shell::win32_http
