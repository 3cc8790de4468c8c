// Link handling: arguments (split at NUL bytes) are scanned for URLs and tarvel links. A URL's
// serialisation parses to itself, and the log form of a tarvel link never shows the values of
// its query or its fragment.
#include <string>
#include <vector>

#include "config.h"
#include "fuzz_support.h"
#include "links.h"
#include "shell/url.h"

namespace {

// Keeps empty parts: n NUL bytes give n + 1 parts, and empty input gives one empty string.
std::vector<std::string> split(std::string_view input) {
  std::vector<std::string> parts;
  while (true) {
    const size_t cut = input.find('\0');
    parts.emplace_back(input.substr(0, cut));
    if (cut == std::string_view::npos) return parts;
    input.remove_prefix(cut + 1);
  }
}

void check_redacted(const std::string& link) {
  const std::string shown = tarvel::link_for_log(link);
  const size_t hash = shown.find('#');
  if (hash != std::string::npos) fuzz::check(shown.substr(hash) == "#[redacted]", "the fragment is shown");
  const size_t question = shown.find('?');
  // With no fragment, hash is npos, the largest size_t, so the comparison is false and the query
  // is still checked. A "?" after the "#" belongs to the fragment, which was checked above.
  if (question == std::string::npos || question > hash) return;
  // For "x:y?a=[redacted]#[redacted]", question is 3 and hash 16, so the 12 characters
  // "a=[redacted]" are taken.
  const std::string query = shown.substr(question + 1, hash == std::string::npos ? std::string::npos : hash - question - 1);
  for (size_t eq = query.find('='); eq != std::string::npos; eq = query.find('=', eq + 1)) {
    const bool redacted = query.compare(eq + 1, 10, "[redacted]") == 0;
    // "[redacted]" has 10 characters, so eq + 11 is just past it: eq 1 gives 12, the end of that
    // query. Indexing is reached only when the marker matched in full, which keeps after within
    // the string.
    const size_t after = eq + 11;
    fuzz::check(redacted && (after == query.size() || query[after] == '&'), "a query value is shown");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto args = split(fuzz::text(data, size));
  for (const auto& arg : args) {
    const auto url = shell::parse_url(arg);
    const std::string origin = shell::window_origin(arg, "tarvel-app");
    // Checked before the parse result is looked at, so arguments that are no URL must also give a
    // well-formed origin.
    fuzz::check(origin == "null" || origin.find("://") != std::string::npos, "a malformed origin");
    if (!url) continue;
    const auto again = shell::parse_url(url->href);
    fuzz::check(again && again->href == url->href, "a URL's serialisation does not parse to itself");
    fuzz::check(again->scheme == url->scheme && again->host == url->host && again->port == url->port &&
                    again->path == url->path && again->query == url->query && again->fragment == url->fragment,
                "a URL's parts change when its serialisation is parsed");
  }

  const auto urls = tarvel::urls_among(args);
  const auto links = tarvel::tarvel_links(urls);
  fuzz::check(links.size() <= urls.size(), "more links than URLs");
  for (const auto& link : links) {
    fuzz::check(link.starts_with(std::string(tarvel::kLinkScheme) + ":"), "a link of another scheme");
    const std::string event = tarvel::link_event(link);
    fuzz::check(event == tarvel::kOpenLinkEvent || event == tarvel::kSignInLinkEvent, "an unknown link event");
    check_redacted(link);
  }
  // Redaction is checked on the raw arguments too, whatever urls_among and tarvel_links made of
  // them.
  for (const auto& arg : args) {
    const auto url = shell::parse_url(arg);
    if (url && url->scheme == tarvel::kLinkScheme) check_redacted(arg);
  }
  fuzz::check(!fuzz::has_control_byte(tarvel::debug_list(args)), "the debug list shows a raw control byte");
  return 0;
}
