#include "test_home.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "shell/main_thread.h"

const std::filesystem::path& test_home() {
  static const std::filesystem::path home = [] {
    std::string dir = (std::filesystem::temp_directory_path() / "tarvel-test-XXXXXX").string();
    if (!mkdtemp(dir.data())) std::abort();
    for (const char* sub : {"data", "config", "cache", "runtime"}) std::filesystem::create_directories(dir + "/" + sub);
    chmod((dir + "/runtime").c_str(), 0700);
    setenv("HOME", dir.c_str(), 1);
    setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (dir + "/cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (dir + "/runtime").c_str(), 1);
    // No system-wide default applications leak into the tests.
    // The system data folders stay: GTK needs its icons and the MIME database from them.
    setenv("XDG_DATA_DIRS", "/usr/local/share:/usr/share", 1);
    setenv("XDG_CONFIG_DIRS", (dir + "/none").c_str(), 1);
    unsetenv("BROWSER");
    shell::mark_main_thread();
    return std::filesystem::path(dir);
  }();
  return home;
}

namespace {
// Before main() and before any test touches GLib.
const bool home_ready = (test_home(), true);
}  // namespace
