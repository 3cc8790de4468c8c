#pragma once
// How the client follows a redirect, as the Linux client does it: where it leads (a Location
// resolved against the URL that answered), and what of the request goes with it. Redirects are
// followed here rather than by WinHTTP so that every target is checked before anything connects.
#include <string>
#include <string_view>

#include "shell/http.h"

namespace shell::win32_http {

// The most redirects followed for one request; the next redirect response is the answer itself.
inline constexpr int kMaxRedirects = 20;

bool is_redirect(long status);

// `location` resolved against `base` (an absolute URL), as a browser resolves a link: absolute,
// scheme-relative, host-relative, query-only and path-relative references, dot segments removed.
// The fragment is dropped: it never reaches a server.
std::string resolve_location(std::string_view base, std::string_view location);

// What is sent on to a redirect's target.
struct Hop {
  std::string method;
  HeaderList headers;
  std::optional<std::string> body;
};

// As browsers do: a 303 turns any method but HEAD into GET, a 301 or 302 turns POST into GET; the
// body goes then, and the headers that described it (Content-*). The page's headers go only to
// the origin it gave them for (`first_origin`): once the request leaves it, none are sent.
void follow_redirect(Hop& hop, long status, std::string_view first_origin, std::string_view target);

}  // namespace shell::win32_http
