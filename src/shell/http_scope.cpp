#include "shell/http_scope.h"

#include <algorithm>
#include <cctype>

#include "shell/url.h"

namespace shell {
namespace {
bool token_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}
bool is_token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), token_char); }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The request headers a browser's fetch refuses to let a page set: the transport's own, and
// those that would speak for the browser (cookies, origin, referrer).
bool forbidden_header(std::string_view name, std::string_view value) {
  static constexpr std::string_view kForbidden[] = {
      "Accept-Charset", "Accept-Encoding", "Access-Control-Request-Headers", "Access-Control-Request-Method",
      "Connection", "Content-Length", "Cookie", "Cookie2", "Date", "DNT", "Expect", "Host", "Keep-Alive",
      "Origin", "Referer", "Set-Cookie", "TE", "Trailer", "Transfer-Encoding", "Upgrade", "Via"};
  for (const auto f : kForbidden) {
    if (equal_ignoring_case(name, f)) return true;
  }
  for (const std::string_view prefix : {"Proxy-", "Sec-"}) {
    if (name.size() >= prefix.size() && equal_ignoring_case(name.substr(0, prefix.size()), prefix)) return true;
  }
  // A method override that names a method browsers never send.
  for (const std::string_view override_name : {"X-HTTP-Method", "X-HTTP-Method-Override", "X-Method-Override"}) {
    if (!equal_ignoring_case(name, override_name)) continue;
    size_t start = 0;
    while (start <= value.size()) {
      const auto end = std::min(value.find(',', start), value.size());
      const auto method = trimmed(value.substr(start, end - start));
      for (const std::string_view bad : {"CONNECT", "TRACE", "TRACK"}) {
        if (equal_ignoring_case(method, bad)) return true;
      }
      start = end + 1;
    }
  }
  return false;
}
}  // namespace

std::expected<std::string, std::string> check_http_url(std::string_view text) {
  const auto url = parse_url(text);
  const bool allowed = url &&
                       (url->scheme == "https" ||
                        (url->scheme == "http" && (url->host == "localhost" || url->host == "127.0.0.1")));
  if (!allowed) return std::unexpected("URL not allowed: " + std::string(text));
  return url->href;
}

std::expected<void, std::string> check_header(std::string_view name, std::string_view value) {
  if (!is_token(name)) return std::unexpected("invalid header name: " + std::string(name));
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return std::unexpected("invalid header value for " + std::string(name));
  }
  if (forbidden_header(name, value)) return std::unexpected("header not allowed: " + std::string(name));
  return {};
}

bool valid_method(std::string_view method) { return is_token(method); }

std::expected<std::string, std::string> check_request(const HttpRequest& request) {
  auto url = check_http_url(request.url);
  if (!url) return std::unexpected(url.error());
  if (!valid_method(request.method)) return std::unexpected("invalid method: " + request.method);
  for (const auto& [name, value] : request.headers) {
    if (auto ok = check_header(name, value); !ok) return std::unexpected(ok.error());
  }
  if (request.body && (request.method == "GET" || request.method == "HEAD")) {
    return std::unexpected("a " + request.method + " request cannot have a body");
  }
  return url;
}

}  // namespace shell
