#pragma once
// `tarvel:` links that reach the running program, and the second-launch hand-over.
#include <string>
#include <vector>

namespace shell {
class App;
struct Url;
}

namespace tarvel {

// Every argument that parses as an absolute URL (the program path included), serialised.
std::vector<std::string> urls_among(const std::vector<std::string>& args);

// The links whose scheme is "tarvel", in order, each as normalised_link() gives it.
std::vector<std::string> tarvel_links(const std::vector<std::string>& urls);

// A tarvel link with its host in lower case, as scheme and host compare without regard to case
// ("TARVEL://OPEN/settings" is "tarvel://open/settings"), and the form without "//" that some
// launchers pass ("tarvel:open/settings") read as the one with it.
std::string normalised_link(const shell::Url& url);

// Links to places (tarvel://open/...) go to the page as `deep-link://open`; every other tarvel
// link (the sign-in hand-offs tarvel://enroll and tarvel://chat) as `enroll://callback`.
inline constexpr const char* kOpenLinkEvent = "deep-link://open";
inline constexpr const char* kSignInLinkEvent = "enroll://callback";
const char* link_event(const std::string& link);

// A tarvel link as the log shows it: the values of its query and its fragment, which carry
// enrollment codes and tokens, replaced by "[redacted]". Anything else is returned as it is.
std::string link_for_log(const std::string& text);

// For each tarvel link: log "deep-link received: <link for the log>" and emit it once, as
// link_event() says.
void handle_links(shell::App& app, const std::vector<std::string>& urls);

// The second-instance callback: log (links shown as link_for_log() does), show the window, and
// forward the links among the arguments after the program path, unless the links facility took
// the launch (and forwarded it) itself.
void on_second_instance(shell::App& app, const std::vector<std::string>& args);

// An argument list in debug notation: ["a", "b \"c\""].
std::string debug_list(const std::vector<std::string>& items);

}  // namespace tarvel
