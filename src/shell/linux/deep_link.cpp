// Link-scheme registration on Linux: a hidden desktop entry and the user's mimeapps.list.
#include "shell/deep_links.h"

#include <glib.h>
#include <sys/stat.h>

#include <cerrno>

#include "shell/files.h"
#include "shell/linux/desktop_entry.h"
#include "shell/linux/mimeapps.h"

namespace shell {
namespace {

// The hidden desktop entry that opens the claimed schemes.
std::string entry_name(const std::string& identifier) { return identifier + "-handler.desktop"; }

}  // namespace

std::expected<std::string, std::string> DeepLinks::register_schemes(const std::string& executable) const {
  const std::string entry_path = std::string(g_get_user_data_dir()) + "/applications/" + entry_name(identifier_);
  const auto entry = desktop::scheme_handler_entry(name_, executable, schemes_);
  if (auto r = write_file_atomic(entry_path, entry, 0644); !r) {
    return std::unexpected("write " + entry_path + ": " + r.error());
  }

  // Edited in place and written only when the association changes: the rest of the user's
  // file, its permissions and a link in its place are all kept.
  const std::string mimeapps = std::string(g_get_user_config_dir()) + "/mimeapps.list";
  std::string text;
  mode_t mode = 0644;
  struct stat st {};
  if (::stat(mimeapps.c_str(), &st) == 0 || errno != ENOENT) {
    // A file that is there but cannot be read is left alone rather than replaced.
    auto existing = read_file(mimeapps);
    if (!existing) return std::unexpected("read " + mimeapps + ": " + existing.error());
    text = std::move(*existing);
    mode = st.st_mode & 07777;
  }
  bool changed = false;
  for (const auto& scheme : schemes_) {
    if (auto edited = mimeapps::claim(text, "x-scheme-handler/" + scheme, entry_name(identifier_))) {
      text = std::move(*edited);
      changed = true;
    }
  }
  if (!changed) return entry_path;
  if (auto written = write_file_atomic(mimeapps, text, mode); !written) {
    return std::unexpected("write " + mimeapps + ": " + written.error());
  }
  return entry_path;
}

}  // namespace shell
