#pragma once
// Key-value settings stores: one JSON object per file, kept in memory and written whole and
// atomically on save. One instance per file in the process, shared by the page and the native
// side, so both always see the same values.
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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

  // A file that exists but cannot be read (permissions, an I/O error) reads as empty, and the
  // store never writes over it: saving fails until the file has been read.

  // Applies `change` to the object and saves, as one step with respect to other writers. A file
  // that could not be read is tried again first.
  std::expected<void, std::string> update(const std::function<void(Json&)>& change);
  std::expected<void, std::string> save();
  // Reads the file again; a missing file reads as empty, one that cannot be read is an error.
  std::expected<void, std::string> reload();
  // Reads the file again if it could not be read before; the reason when it still cannot.
  std::expected<void, std::string> readable();

  const std::string& path() const { return path_; }

 private:
  explicit Store(std::string path) : path_(std::move(path)) {}
  std::expected<void, std::string> load_locked();
  std::expected<void, std::string> save_locked();

  std::string path_;
  mutable std::mutex lock_;
  Json values_ = Json::object();
  std::optional<std::string> read_error_;  // why the file could not be read, until it can
};

// Reads a store file: the object, or an empty one when the file is missing; the reason when it
// exists but cannot be read. A file that cannot be understood is moved aside to
// "<path>.corrupt" (so its contents are not lost when the next save replaces it) and reads as
// empty.
std::expected<Json, std::string> read_store_file(const std::string& path);

}  // namespace shell
