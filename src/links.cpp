#include "links.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "config.h"
#include "shell/deep_links.h"
#include "shell/log.h"
#include "shell/shell.h"
#include "shell/url.h"

namespace tarvel {

namespace {
constexpr const char* kTarget = "tarvel_desktop_lib";

std::string debug_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out += static_cast<char>(c);
    }
  }
  return out + "\"";
}
}  // namespace

std::vector<std::string> urls_among(const std::vector<std::string>& args) {
  std::vector<std::string> urls;
  for (const auto& a : args) {
    if (auto url = shell::parse_url(a)) urls.push_back(url->href);
  }
  return urls;
}

std::string normalised_link(const shell::Url& url) {
  std::string host = url.host, path = url.path;
  if (!url.has_host) {
    // "tarvel:open/settings": the first segment names the place, as in "tarvel://open/settings".
    if (path.empty() || path.front() == '/') return url.href;
    const auto slash = path.find('/');
    host = path.substr(0, slash);
    path = slash == std::string::npos ? std::string() : path.substr(slash);
  }
  for (char& c : host) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  std::string text = fmt::format("{}://{}", url.scheme, host);
  if (url.port) text += fmt::format(":{}", *url.port);
  text += path;
  if (url.query) text += "?" + *url.query;
  if (url.fragment) text += "#" + *url.fragment;
  // What cannot stand as a host ("tarvel:a:b") stays as it came.
  const auto again = shell::parse_url(text);
  return again && again->has_host && again->host == host ? again->href : url.href;
}

std::vector<std::string> tarvel_links(const std::vector<std::string>& urls) {
  std::vector<std::string> links;
  for (const auto& u : urls) {
    const auto url = shell::parse_url(u);
    if (url && url->scheme == kLinkScheme) links.push_back(normalised_link(*url));
  }
  return links;
}

const char* link_event(const std::string& link) {
  const auto url = shell::parse_url(link);
  return url && url->host == "open" ? kOpenLinkEvent : kSignInLinkEvent;
}

std::string link_for_log(const std::string& text) {
  const auto url = shell::parse_url(text);
  if (!url || url->scheme != kLinkScheme) return text;
  const auto& href = url->href;
  std::string out = href.substr(0, href.find_first_of("?#"));
  if (url->query) {
    out += '?';
    size_t start = 0;
    while (true) {
      const auto end = std::min(url->query->find('&', start), url->query->size());
      const auto part = std::string_view(*url->query).substr(start, end - start);
      const auto eq = part.find('=');
      out += part.substr(0, eq);
      if (eq != std::string_view::npos) out += "=[redacted]";
      if (end == url->query->size()) break;
      out += '&';
      start = end + 1;
    }
  }
  if (url->fragment) out += "#[redacted]";
  return out;
}

void handle_links(shell::App& app, const std::vector<std::string>& urls) {
  for (const auto& link : tarvel_links(urls)) {
    shell::log::info(kTarget, "deep-link received: {}", link_for_log(link));
    app.emit(link_event(link), link);
  }
}

void on_second_instance(shell::App& app, const std::vector<std::string>& args) {
  std::vector<std::string> shown;
  for (const auto& a : args) shown.push_back(link_for_log(a));
  shell::log::info(kTarget, "second instance: {}", debug_list(shown));
  app.show_window(kMainWindow);
  // A launch the links facility took has reached handle_links through it already. The program
  // path is no link, whatever it looks like.
  if (app.deep_links().launch_link(args) || args.empty()) return;
  handle_links(app, urls_among({args.begin() + 1, args.end()}));
}

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += debug_string(items[i]);
  }
  return out + "]";
}

}  // namespace tarvel
