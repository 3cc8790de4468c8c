/*
 * Parses absolute URLs into their parts and rebuilds a normalised text from them. parse_url strips
 * the input, takes the scheme, cuts off fragment and query, then splits what remains into
 * authority and path, encoding pieces by the rules for their place before href is joined from
 * them. The origin functions work from the parsed fields, so spellings that differ only in the
 * case of a web host or in a default port give the same origin. No state is shared between calls.
 */
#include "shell/url.h"

#include <fmt/format.h>

#include <algorithm>

namespace shell {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::optional<int> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

enum class Set { C0, Fragment, Query, Path, Userinfo };

// The tests run from the smallest set to the largest, each returning once its set is decided. No
// set contains '%', so escapes already in the input pass through: "%20" does not become "%2520".
bool needs_encoding(unsigned char c, Set set) {
  if (c < 0x20 || c > 0x7e) return true;
  if (set == Set::C0) return false;
  if (c == ' ' || c == '"' || c == '<' || c == '>') return true;
  if (set == Set::Fragment) return c == '`';
  if (set == Set::Query) return c == '#';
  if (c == '#' || c == '?' || c == '`' || c == '{' || c == '}') return true;
  if (set == Set::Path) return false;
  return c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' || c == '\\' || c == ']' ||
         c == '^' || c == '|';
}

// Works byte by byte, so a UTF-8 "é" (C3 A9) becomes "%C3%A9".
std::string encode(std::string_view s, Set set) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (needs_encoding(c, set)) out += fmt::format("%{:02X}", c);
    else out += ch;
  }
  return out;
}

// '%' is refused because web hosts are not percent-decoded here: an escaped host fails to parse
// instead of becoming a second spelling of the same name.
bool forbidden_host_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u == 0x7f) return true;
  return std::string_view("#/:<>?@[\\]^|%").find(c) != std::string_view::npos;
}

}  // namespace

bool is_web_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

std::string Url::origin() const {
  if (!is_web_scheme(scheme)) return "null";
  return port ? fmt::format("{}://{}:{}", scheme, host, *port) : fmt::format("{}://{}", scheme, host);
}

std::string window_origin(std::string_view uri, std::string_view own_scheme) {
  const auto url = parse_url(uri);
  if (!url) return "null";
  // The parsed scheme is lower-case, so own_scheme must be given in lower case to match.
  if (url->scheme != own_scheme) return url->origin();
  if (!url->has_host || url->host.empty()) return "null";
  return url->port ? fmt::format("{}://{}:{}", url->scheme, url->host, *url->port)
                   : fmt::format("{}://{}", url->scheme, url->host);
}

std::optional<Url> parse_url(std::string_view text) {
  // Leading and trailing C0 controls and spaces are dropped; tabs and newlines anywhere too.
  auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && is_c0_or_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_c0_or_space(text.back())) text.remove_suffix(1);
  std::string input;
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }

  Url url;
  size_t i = 0;
  if (input.empty() || !is_alpha(input[0])) return std::nullopt;
  while (i < input.size() && (is_alpha(input[i]) || is_digit(input[i]) || input[i] == '+' ||
                              input[i] == '-' || input[i] == '.')) {
    url.scheme += lower(input[i]);
    ++i;
  }
  if (i >= input.size() || input[i] != ':') return std::nullopt;
  std::string rest = input.substr(i + 1);
  const bool web = is_web_scheme(url.scheme);
  if (web) std::replace(rest.begin(), rest.end(), '\\', '/');

  // Fragment and query split off first.
  if (auto hash = rest.find('#'); hash != std::string::npos) {
    url.fragment = encode(std::string_view(rest).substr(hash + 1), Set::Fragment);
    rest.resize(hash);
  }
  // Searching after the fragment is gone keeps "#a?b" whole as a fragment. A bare "?" gives a
  // query that is present but empty, and href keeps its "?".
  if (auto q = rest.find('?'); q != std::string::npos) {
    url.query = encode(std::string_view(rest).substr(q + 1), Set::Query);
    rest.resize(q);
  }

  std::string userinfo;
  if (rest.starts_with("//")) {
    std::string_view after = std::string_view(rest).substr(2);
    const size_t end = std::min(after.find('/'), after.size());
    std::string_view authority = after.substr(0, end);
    std::string_view path = after.substr(end);
    // The last '@' divides, and earlier ones are encoded: "a@b@host" gives userinfo "a%40b" and
    // host "host".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      const std::string_view info = authority.substr(0, at);
      const auto sep = info.find(':');
      userinfo = encode(info.substr(0, sep), Set::Userinfo);
      if (sep != std::string_view::npos) userinfo += ":" + encode(info.substr(sep + 1), Set::Userinfo);
      authority.remove_prefix(at + 1);
    }
    std::string_view host = authority;
    std::string_view port;
    const auto colon = authority.rfind(':');
    const auto bracket = authority.rfind(']');
    // A colon counts as the port's only after any closing bracket: "[::1]" has no port,
    // "[::1]:8080" has 8080.
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    if (!port.empty()) {
      // Five digits are enough for 65535 and keep std::stoi within int. An empty port, as in
      // "host:", skips this block and counts as not given.
      if (port.size() > 5 || !std::all_of(port.begin(), port.end(), is_digit)) return std::nullopt;
      const int value = std::stoi(std::string(port));
      if (value > 65535) return std::nullopt;
      // A scheme without a default compares unequal to any number, so its port is kept. 443 is
      // dropped for https but kept for http.
      if (value != default_port(url.scheme)) url.port = value;
    }
    if (web) {
      if (host.empty()) return std::nullopt;
      std::string h;
      for (char c : host) h += lower(c);
      const bool ipv6 = h.size() > 2 && h.front() == '[' && h.back() == ']';
      if (!ipv6 && std::any_of(h.begin(), h.end(), forbidden_host_char)) return std::nullopt;
      url.host = h;
    } else {
      for (char c : host) {
        // A ":" left in the host would be taken for the port's when the serialisation is read.
        if (c == ' ' || c == '<' || c == '>' || c == '@' || c == '[' || c == ']' || c == '\\' || c == '^' ||
            c == '|' || c == '#' || c == '?' || c == '/' || c == ':')
          return std::nullopt;
      }
      url.host = encode(host, Set::C0);
    }
    url.has_host = true;
    url.path = encode(path, Set::Path);
    if (web && url.path.empty()) url.path = "/";
  } else {
    if (web) return std::nullopt;  // web schemes need an authority
    url.path = encode(rest, Set::C0);
  }

  // Userinfo goes only into href; Url has no field for it, and so origin() cannot include it.
  url.href = url.scheme + ":";
  if (url.has_host) {
    url.href += "//";
    if (!userinfo.empty()) url.href += userinfo + "@";
    url.href += url.host;
    if (url.port) url.href += fmt::format(":{}", *url.port);
  }
  url.href += url.path;
  if (url.query) url.href += "?" + *url.query;
  if (url.fragment) url.href += "#" + *url.fragment;
  return url;
}

}  // namespace shell
