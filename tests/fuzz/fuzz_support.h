#pragma once
// Shared by the fuzz targets: an invariant check that fails loudly under libFuzzer and the replay
// driver alike, and a scratch folder for the targets that read files.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace fuzz {

// Aborts with `what`: libFuzzer keeps the input as a crash, the replay test fails.
[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

inline void check(bool holds, const char* what) {
  if (!holds) fail(what);
}

inline std::string_view text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A folder of this process's own under $TMPDIR, made on first use and removed when the process
// exits normally (after a crash it stays, beside the input that caused it).
inline const std::string& scratch_folder() {
  static const std::string folder = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tarvel-fuzz-XXXXXX";
    if (!::mkdtemp(pattern.data())) fail("cannot make a scratch folder");
    return pattern;
  }();
  static const bool removed_at_exit = [] {
    return std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    }) == 0;
  }();
  (void)removed_at_exit;
  return folder;
}

// Writes `bytes` to `name` in the scratch folder and returns its path.
inline std::string write_scratch(const std::string& name, std::string_view bytes) {
  const std::string path = scratch_folder() + "/" + name;
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) fail("cannot write a scratch file");
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) fail("short write");
  std::fclose(file);
  return path;
}

// Whether valid UTF-8 text has a raw control byte (below 0x20) in it.
inline bool has_control_byte(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20) return true;
  }
  return false;
}

}  // namespace fuzz
