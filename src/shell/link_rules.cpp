#include "shell/link_rules.h"

#include <cctype>

#include "shell/url.h"

namespace shell {
namespace {

std::string lower_decoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      c = static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    }
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// A mailto: link without the fields that make a mail program attach a local file.
std::string without_attachments(const Url& url) {
  std::string query;
  const std::string fields = url.query.value_or("");
  std::string_view rest = fields;
  while (!rest.empty()) {
    const auto end = rest.find('&');
    const std::string_view field = rest.substr(0, end);
    const std::string name = lower_decoded(field.substr(0, field.find('=')));
    if (!field.empty() && name != "attach" && name != "attachment") {
      if (!query.empty()) query += '&';
      query += field;
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  std::string out = "mailto:" + url.path;
  if (!query.empty()) out += "?" + query;
  if (url.fragment) out += "#" + *url.fragment;
  return out;
}

}  // namespace

std::expected<std::string, std::string> openable_link(std::string_view target) {
  const auto url = parse_url(target);
  if (!url || (url->scheme != "http" && url->scheme != "https" && url->scheme != "mailto")) {
    return std::unexpected("opening this is not allowed: " + std::string(target));
  }
  if (url->scheme == "mailto") return without_attachments(*url);
  return url->href;
}

}  // namespace shell
