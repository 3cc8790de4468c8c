// Where a redirect leads and what goes with it, as the Linux client follows one.
#include <gtest/gtest.h>

#include "shell/win32/http_redirect.h"

using shell::win32_http::follow_redirect;
using shell::win32_http::Hop;
using shell::win32_http::resolve_location;

TEST(HttpRedirect, LocationsResolveAgainstTheUrlThatAnswered) {
  const struct {
    const char* base;
    const char* location;
    const char* resolved;
  } cases[] = {
      {"https://a.example/x/y?q=1", "https://b.example/z", "https://b.example/z"},
      {"https://a.example/x/y", "HTTP://localhost:3030/", "HTTP://localhost:3030/"},
      {"https://a.example/x/y", "//b.example/z", "https://b.example/z"},
      {"https://a.example:8443/x/y", "/z?r=2", "https://a.example:8443/z?r=2"},
      {"https://a.example/x/y?q=1", "?r=2", "https://a.example/x/y?r=2"},
      {"https://a.example/x/y", "z", "https://a.example/x/z"},
      {"https://a.example/x/y/", "z", "https://a.example/x/y/z"},
      {"https://a.example/x/y/w", "../z", "https://a.example/x/z"},
      {"https://a.example/x/y", "../../../z", "https://a.example/z"},
      {"https://a.example/x/y", "./", "https://a.example/x/"},
      {"https://a.example/x/y", "/a/./b/../c", "https://a.example/a/c"},
      {"https://a.example/x/y", "z#part", "https://a.example/x/z"},
      {"http://127.0.0.1:9/x", "http://10.0.0.1/", "http://10.0.0.1/"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_location(c.base, c.location), c.resolved) << c.base << " + " << c.location;
}

TEST(HttpRedirect, MethodBodyAndHeadersFollowAsBrowsersDo) {
  const shell::HeaderList page_headers = {{"Authorization", "Bearer t"}, {"Content-Type", "application/json"},
                                          {"content-language", "en"}, {"X-Token", "1"}};
  const shell::HeaderList without_content = {{"Authorization", "Bearer t"}, {"X-Token", "1"}};
  const std::string same = "https://a.example";
  const struct {
    const char* what;
    const char* method;
    long status;
    const char* target;
    const char* method_after;
    bool body_kept;
    shell::HeaderList headers_after;
  } cases[] = {
      {"303 PUT", "PUT", 303, "https://a.example/n", "GET", false, without_content},
      {"303 HEAD", "HEAD", 303, "https://a.example/n", "HEAD", true, page_headers},
      {"302 POST", "POST", 302, "https://a.example/n", "GET", false, without_content},
      {"301 POST", "POST", 301, "https://a.example/n", "GET", false, without_content},
      {"302 PUT", "PUT", 302, "https://a.example/n", "PUT", true, page_headers},
      {"307 POST", "POST", 307, "https://a.example/n", "POST", true, page_headers},
      {"308 PATCH", "PATCH", 308, "https://a.example/n", "PATCH", true, page_headers},
      {"307 POST elsewhere", "POST", 307, "https://b.example/n", "POST", true, {}},
      {"302 GET to another port", "GET", 302, "https://a.example:444/n", "GET", true, {}},
      {"302 GET to http", "GET", 302, "http://a.example/n", "GET", true, {}},
  };
  for (const auto& c : cases) {
    Hop hop{c.method, page_headers, std::string("{}")};
    follow_redirect(hop, c.status, same, c.target);
    EXPECT_EQ(hop.method, c.method_after) << c.what;
    EXPECT_EQ(hop.body.has_value(), c.body_kept) << c.what;
    EXPECT_EQ(hop.headers, c.headers_after) << c.what;
  }
}
