#pragma once
// What the window does with a navigation, the same on every platform: its own page stays in the
// window, a web link the user followed opens in the system browser, everything else is refused.
#include <string>
#include <string_view>

namespace shell {

struct NavigationDecision {
  enum class Kind { Allow, OpenInBrowser, Refuse };
  Kind kind = Kind::Refuse;
  std::string href;  // for OpenInBrowser: the parsed, serialised address to open
};

// `page_origin` is the page's own ("app://localhost", "https://app.invalid"), `asset_scheme`
// the scheme it is served under. A new window is never allowed, not even for the page's origin.
NavigationDecision decide_navigation(std::string_view uri, std::string_view page_origin,
                                     std::string_view asset_scheme, bool new_window, bool user_gesture);

}  // namespace shell
