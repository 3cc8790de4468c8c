#include "shell/navigation.h"

#include "shell/url.h"

namespace shell {

NavigationDecision decide_navigation(std::string_view uri, std::string_view page_origin,
                                     std::string_view asset_scheme, bool new_window, bool user_gesture) {
  const bool own = window_origin(uri, asset_scheme) == page_origin;
  if (own) {
    // The page's own address only ever means this window: never a second one, never a browser
    // (where a page origin on https would only fail to resolve).
    return {new_window ? NavigationDecision::Kind::Refuse : NavigationDecision::Kind::Allow, {}};
  }
  // Never inside the window: any other origin. Web links the user clicked open in the system
  // browser.
  const auto url = parse_url(uri);
  if (url && (url->scheme == "http" || url->scheme == "https") && user_gesture) {
    return {NavigationDecision::Kind::OpenInBrowser, url->href};
  }
  return {NavigationDecision::Kind::Refuse, {}};
}

}  // namespace shell
