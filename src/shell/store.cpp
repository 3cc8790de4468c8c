#include "shell/store.h"

#include <map>
#include <string_view>

#include "shell/files.h"
#include "shell/json_depth.h"
#include "shell/log.h"

namespace shell {
namespace {

constexpr const char* kTarget = "shell::store";
// Settings are small and shallow. Beyond these a file is not ours to parse: a larger one would
// hold up whoever reads it, a deeper one would exhaust the stack of code that walks it.
constexpr std::uintmax_t kMaxFileSize = 16 << 20;
constexpr size_t kMaxNesting = 512;
constexpr int kMaxCopiesAside = 100;

// Moves a file that cannot be understood to the first free name of "<path>.corrupt",
// "<path>.corrupt.1", …, so that no earlier copy is replaced.
void keep_aside(const std::string& path, std::string_view why) {
  std::string error;
  for (int n = 0; n < kMaxCopiesAside; ++n) {
    const std::string aside = path + ".corrupt" + (n ? "." + std::to_string(n) : "");
    const MoveAside moved = move_without_replacing(path, aside);
    error = moved.error;
    if (moved.result == MoveAside::Result::Taken) continue;
    if (moved.result == MoveAside::Result::Moved) {
      log::warn(kTarget, "{} could not be read; kept aside as {} ({})", path, aside, why);
      return;
    }
    break;
  }
  log::warn(kTarget, "{} could not be read ({}) and could not be kept aside: {}", path, why, error);
}

}  // namespace

std::expected<Json, std::string> read_store_file(const std::string& path) {
  const FileInfo info = file_info(path);
  if (info.missing) return Json::object();
  if (info.size > kMaxFileSize) {
    keep_aside(path, fmt::format("larger than {} bytes", kMaxFileSize));
    return Json::object();
  }
  auto text = read_file(path);
  if (!text) return std::unexpected(text.error());  // there, but not readable: nothing to keep aside
  if (json_nesting_depth(*text) > kMaxNesting) {
    keep_aside(path, fmt::format("nested deeper than {} levels", kMaxNesting));
    return Json::object();
  }
  Json json = Json::parse(*text, nullptr, false);
  if (json.is_object()) return json;
  keep_aside(path, "not a JSON object");
  return Json::object();
}

std::shared_ptr<Store> Store::open(const std::string& path) {
  static std::mutex registry_lock;
  static std::map<std::string, std::shared_ptr<Store>> registry;
  std::lock_guard guard(registry_lock);
  if (auto existing = registry[path]) return existing;
  std::shared_ptr<Store> store(new Store(path));
  (void)store->load_locked();  // a file that cannot be read is reported, and read again before a write
  registry[path] = store;
  return store;
}

std::expected<void, std::string> Store::load_locked() {
  auto read = read_store_file(path_);
  if (read) {
    values_ = std::move(*read);
    read_error_.reset();
    return {};
  }
  if (!read_error_) {
    log::warn(kTarget, "{} could not be read ({}); it will not be written over", path_, read.error());
  }
  values_ = Json::object();
  read_error_ = read.error();
  return std::unexpected(read.error());
}

Json Store::get(const std::string& key) const {
  std::lock_guard guard(lock_);
  const auto it = values_.find(key);
  return it == values_.end() ? Json() : *it;
}

bool Store::has(const std::string& key) const {
  std::lock_guard guard(lock_);
  return values_.contains(key);
}

void Store::set(const std::string& key, Json value) {
  std::lock_guard guard(lock_);
  values_[key] = std::move(value);
}

bool Store::erase(const std::string& key) {
  std::lock_guard guard(lock_);
  return values_.erase(key) > 0;
}

void Store::clear() {
  std::lock_guard guard(lock_);
  values_ = Json::object();
}

Json Store::snapshot() const {
  std::lock_guard guard(lock_);
  return values_;
}

std::expected<void, std::string> Store::save_locked() {
  if (read_error_) {
    // Its values are not known here; a save would replace them with whatever this store holds.
    return std::unexpected(path_ + " could not be read (" + *read_error_ + "), so it is not written over");
  }
  return write_secret_file(path_, values_.dump(2, ' ', false, Json::error_handler_t::replace));
}

std::expected<void, std::string> Store::save() {
  std::lock_guard guard(lock_);
  return save_locked();
}

std::expected<void, std::string> Store::update(const std::function<void(Json&)>& change) {
  std::lock_guard guard(lock_);
  // A file that could not be read is tried again; still unreadable, save_locked refuses it.
  if (read_error_ && !load_locked()) return save_locked();
  Json next = values_;
  change(next);
  if (!next.is_object()) return std::unexpected(std::string("a store holds one JSON object"));
  std::swap(values_, next);
  auto saved = save_locked();
  if (!saved) std::swap(values_, next);  // keep memory and file in step
  return saved;
}

std::expected<void, std::string> Store::reload() {
  std::lock_guard guard(lock_);
  return load_locked();
}

std::expected<void, std::string> Store::readable() {
  std::lock_guard guard(lock_);
  if (!read_error_) return {};
  return load_locked();
}

}  // namespace shell
