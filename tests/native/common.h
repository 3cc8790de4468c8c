#pragma once
// Test helpers that every platform's tests share: temporary folders, files, logging, waiting on a
// condition.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "shell/log.h"

namespace testsupport {

namespace fs = std::filesystem;

// A new folder of the user's own (owner-only) below the temporary folder, removed with all it
// holds when the test is done.
class TempDir {
 public:
  TempDir() {
    std::random_device random;
    // Made, not found: create_directory() fails on a folder that is already there.
    do {
      path_ = fs::temp_directory_path() / ("tarvel-test-" + std::to_string(random()));
    } while (!fs::create_directory(path_));
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::replace);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  fs::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  fs::path path_;
};

inline void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Logging at debug for the program's own targets, so a failing test shows the runner's output.
// Once per process: the logger hands GLib its writer, which GLib accepts only once.
inline void log_for_tests() {
  static std::once_flag once;
  std::call_once(once, [] { shell::log::init("info,tarvel_desktop_lib=debug", nullptr, nullptr); });
}

// Polls `done` every 10 ms until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace testsupport
