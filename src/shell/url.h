#pragma once
// Absolute URL parsing close to the WHATWG URL rules, enough for link schemes, origin checks and
// allow-lists: scheme lower-cased, hosts of the web schemes lower-cased, default ports dropped,
// characters outside the allowed sets percent-encoded. Relative references do not parse.
#include <optional>
#include <string>
#include <string_view>

namespace shell {

struct Url {
  std::string scheme;  // lower-case, without ':'
  bool has_host = false;
  std::string host;    // lower-case for web schemes; brackets kept for IPv6
  std::optional<int> port;  // absent when not given or the scheme's default
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
  std::string href;    // the serialised URL

  // "scheme://host[:port]" for web schemes; "null" for the others.
  std::string origin() const;
};

std::optional<Url> parse_url(std::string_view text);

bool is_web_scheme(std::string_view scheme);

// The origin of `uri` as a window serving its own pages under `own_scheme` sees it: the web
// schemes' origin, "own_scheme://host[:port]" for pages of its own, "null" for anything else.
std::string window_origin(std::string_view uri, std::string_view own_scheme);

}  // namespace shell
