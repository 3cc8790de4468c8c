#pragma once
// What the page's HTTP facility may reach: HTTPS anywhere, plain HTTP only to this machine.
#include <expected>
#include <string>
#include <string_view>

#include "shell/http.h"

namespace shell {

// The parsed URL's text when allowed; otherwise "URL not allowed: <url>".
std::expected<std::string, std::string> check_http_url(std::string_view url);

// A header the page may send: a token name and a value without line breaks or NUL, and none of
// those a browser keeps for itself ("header not allowed: <name>").
std::expected<void, std::string> check_header(std::string_view name, std::string_view value);

// A request method: a token ("GET", "PATCH", …).
bool valid_method(std::string_view method);

// Everything above for one request, and no body on a GET or HEAD: the parsed URL's text, or why
// the request may not be made. Every backend checks with this before anything connects.
std::expected<std::string, std::string> check_request(const HttpRequest& request);

}  // namespace shell
