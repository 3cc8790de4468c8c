#include "shell/http_scope.h"

#include <algorithm>

#include "shell/url.h"

namespace shell {
namespace {
bool token_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}
bool is_token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), token_char); }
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
  return {};
}

bool valid_method(std::string_view method) { return is_token(method); }

}  // namespace shell
