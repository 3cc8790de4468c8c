/*
 * Checks how URL text is parsed into a normalised href and its parts, and the two ways an origin
 * is derived. Tables pair inputs with the exact text expected, including inputs that must be
 * refused. The parsed URL's own origin() gives "null" for the app scheme, while window_origin is
 * told that scheme and keeps its host and port.
 */
#include <gtest/gtest.h>

#include "shell/url.h"

TEST(Url, ParsesAbsoluteUrlsAndSerialisesThem) {
  struct Case {
    const char* in;
    const char* href;  // nullptr: does not parse
    const char* scheme;
    // The text "null" is a real result, expected of URLs that parse but have no host-based origin;
    // nullptr only fills the rows that must not parse.
    const char* origin;
  } cases[] = {
      {"tarvel://enroll?code=abc&state=xyz", "tarvel://enroll?code=abc&state=xyz", "tarvel", "null"},
      {"TARVEL://enroll?code=A", "tarvel://enroll?code=A", "tarvel", "null"},
      {"TarVel://Open/Sessions/1", "tarvel://Open/Sessions/1", "tarvel", "null"},
      {"tarvel:enroll", "tarvel:enroll", "tarvel", "null"},
      {"  tarvel://enroll?q=a b\n", "tarvel://enroll?q=a%20b", "tarvel", "null"},
      {"tarvelx://enroll", "tarvelx://enroll", "tarvelx", "null"},
      {"HTTPS://Example.COM:443/a b?c#d", "https://example.com/a%20b?c#d", "https", "https://example.com"},
      {"http://127.0.0.1:3030", "http://127.0.0.1:3030/", "http", "http://127.0.0.1:3030"},
      {"http://localhost:80/x", "http://localhost/x", "http", "http://localhost"},
      {"https://user:pw@host/", "https://user:pw@host/", "https", "https://host"},
      {"http://[::1]:8080/", "http://[::1]:8080/", "http", "http://[::1]:8080"},
      {"app://localhost/index.html", "app://localhost/index.html", "app", "null"},
      {"mailto:a@b.c", "mailto:a@b.c", "mailto", "null"},
      {"C:\\Program Files\\Tarvel\\tarvel.exe", "c:\\Program Files\\Tarvel\\tarvel.exe", "c", "null"},
      {"/usr/bin/tarvel-desktop", nullptr, nullptr, nullptr},
      {"./tarvel", nullptr, nullptr, nullptr},
      {"", nullptr, nullptr, nullptr},
      {"not a url", nullptr, nullptr, nullptr},
      {"1tarvel://x", nullptr, nullptr, nullptr},
      {"https://", nullptr, nullptr, nullptr},
      {"https:example.com", nullptr, nullptr, nullptr},
      {"http://exa mple.com/", nullptr, nullptr, nullptr},
      {"http://host:99999/", nullptr, nullptr, nullptr},
      {"http://host:80a/", nullptr, nullptr, nullptr},
      {"tarvel://::", nullptr, nullptr, nullptr},  // host ":" would serialise as an empty host
      {"tarvel://a:b:1/", nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const auto url = shell::parse_url(c.in);
    if (!c.href) {
      // The href is streamed only when the expectation fails, which is exactly when url holds a
      // value to read.
      EXPECT_FALSE(url.has_value()) << c.in << " -> " << url->href;
      continue;
    }
    // Stops the test here, since the checks below dereference url.
    ASSERT_TRUE(url.has_value()) << c.in;
    EXPECT_EQ(url->href, c.href) << c.in;
    EXPECT_EQ(url->scheme, c.scheme) << c.in;
    EXPECT_EQ(url->origin(), c.origin) << c.in;
  }
}

// The port comes out as a number, the path keeps its leading slash and the query loses its
// question mark.
TEST(Url, HostAndPortAreSeparated) {
  const auto url = shell::parse_url("http://LOCALHOST:1420/a?b");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->host, "localhost");
  EXPECT_EQ(url->port, 1420);
  EXPECT_EQ(url->path, "/a");
  EXPECT_EQ(url->query, "b");
}

TEST(Url, WindowOriginKeepsThePortOfTheAppsOwnScheme) {
  const struct {
    const char* uri;
    const char* origin;
  } cases[] = {
      {"app://localhost/index.html", "app://localhost"},
      {"app://localhost:8080/index.html", "app://localhost:8080"},
      {"app://localhost:1/", "app://localhost:1"},
      {"app://evil/index.html", "app://evil"},
      {"app:index.html", "null"},
      {"https://localhost/index.html", "https://localhost"},
      {"http://127.0.0.1:3030/x", "http://127.0.0.1:3030"},
      {"about:blank", "null"},
      {"about:srcdoc", "null"},
      {"", "null"},
  };
  // The second argument names the scheme that gets a host-based origin besides http and https;
  // without a host, as in "app:index.html", the result is still "null".
  for (const auto& c : cases) EXPECT_EQ(shell::window_origin(c.uri, "app"), c.origin) << c.uri;
}
