#include "settings.h"

#include <glib.h>

#include "config.h"
#include "shell/store.h"

namespace tarvel::settings {

std::string path() { return std::string(g_get_user_data_dir()) + "/" + kIdentifier + "/tarvel.json"; }

shell::Json load() { return shell::Store::open(path())->snapshot(); }

std::expected<std::shared_ptr<shell::Store>, std::string> open() {
  auto store = shell::Store::open(path());
  if (auto readable = store->readable(); !readable) return std::unexpected(readable.error());
  return store;
}

std::expected<void, std::string> update(const std::function<void(shell::Json&)>& change) {
  return shell::Store::open(path())->update(change);
}

}  // namespace tarvel::settings
