#pragma once
// Key-value settings stores: one JSON object per file, kept in memory and written whole and
// atomically on save. One instance per file in the process, shared by the page and the native
// side, so both always see the same values.
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "shell/commands.h"

namespace shell {

class Store {
 public:
  // The store of the file at `path` (absolute), loaded on first use.
  static std::shared_ptr<Store> open(const std::string& path);

  Json get(const std::string& key) const;  // null when absent
  bool has(const std::string& key) const;
  void set(const std::string& key, Json value);
  bool erase(const std::string& key);
  void clear();
  Json snapshot() const;  // the whole object

  // Applies `change` to the object and saves, as one step with respect to other writers.
  std::expected<void, std::string> update(const std::function<void(Json&)>& change);
  std::expected<void, std::string> save();
  // Reads the file again; a missing file reads as empty.
  std::expected<void, std::string> reload();

  const std::string& path() const { return path_; }

 private:
  explicit Store(std::string path) : path_(std::move(path)) {}
  void load_locked();
  std::expected<void, std::string> save_locked();

  std::string path_;
  mutable std::mutex lock_;
  Json values_ = Json::object();
};

// Reads a store file: the object, or an empty one when the file is missing. A file that cannot
// be understood is moved aside to "<path>.corrupt" (so its contents are not lost when the next
// save replaces it) and reads as empty.
Json read_store_file(const std::string& path);

}  // namespace shell
