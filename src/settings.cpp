#include "settings.h"

#include <glib.h>

#include "config.h"
#include "shell/files.h"

namespace tarvel::settings {

std::string path() { return std::string(g_get_user_data_dir()) + "/" + kIdentifier + "/tarvel.json"; }

shell::Json load() {
  const auto text = shell::read_file(path());
  if (!text) return shell::Json::object();
  auto json = shell::Json::parse(*text, nullptr, false);
  return json.is_object() ? json : shell::Json::object();
}

std::expected<void, std::string> update(const std::function<void(shell::Json&)>& change) {
  shell::Json json = load();
  change(json);
  return shell::write_file_atomic(path(), json.dump(2), 0600);
}

}  // namespace tarvel::settings
