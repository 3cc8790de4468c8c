#include "settings.h"

#include <filesystem>

#include "config.h"
#include "shell/paths.h"
#include "shell/store.h"

namespace tarvel::settings {

std::string path() {
  return shell::app_data_dir(kIdentifier) + static_cast<char>(std::filesystem::path::preferred_separator) +
         "tarvel.json";
}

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
