#include "shell/navigation.h"

#include "shell/url.h"

namespace shell {

NavigationDecision decide_navigation(std::string_view uri, std::string_view page_origin,
                                     std::string_view asset_scheme, bool new_window, bool user_gesture) {
  if (!new_window && window_origin(uri, asset_scheme) == page_origin) return {NavigationDecision::Kind::Allow, {}};
  // Never inside the window: a new window, or any other origin. Web links the user clicked open
  // in the system browser.
  const auto url = parse_url(uri);
  if (url && (url->scheme == "http" || url->scheme == "https") && user_gesture) {
    return {NavigationDecision::Kind::OpenInBrowser, url->href};
  }
  return {NavigationDecision::Kind::Refuse, {}};
}

}  // namespace shell
