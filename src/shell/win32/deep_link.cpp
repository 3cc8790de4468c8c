// Link-scheme registration on Windows: the per-user class key of each scheme, whose open command
// starts the executable with the link as its one argument.
#include "shell/deep_links.h"
#include "shell/win32/registry.h"

namespace shell {

std::expected<std::string, std::string> DeepLinks::register_schemes(const std::string& executable) const {
  std::string written;
  for (const auto& scheme : schemes_) {
    const std::string key = "Software\\Classes\\" + scheme;
    const std::pair<std::string, std::pair<std::string, std::string>> values[] = {
        {key, {"", "URL:" + name_}},
        {key, {"URL Protocol", ""}},  // marks the class as a URL scheme
        {key + "\\DefaultIcon", {"", "\"" + executable + "\",0"}},
        {key + "\\shell\\open\\command", {"", "\"" + executable + "\" \"%1\""}},
    };
    for (const auto& [subkey, value] : values) {
      if (auto r = registry::set_string(subkey, value.first, value.second); !r) return std::unexpected(r.error());
    }
    if (!written.empty()) written += ", ";
    written += "HKEY_CURRENT_USER\\" + key;
  }
  return written;
}

}  // namespace shell
