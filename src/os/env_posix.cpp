// POSIX backend of the environment reads in os/env.h.
#ifndef _WIN32
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "os/env.h"

extern char** environ;

namespace tarvel::os {

Env current_env() {
  Env env;
  for (char** entry = environ; entry && *entry; ++entry) {
    const char* text = *entry;
    const char* eq = std::strchr(text, '=');
    if (!eq || eq == text) continue;
    // The first definition of a name wins, as getenv() sees it.
    env.emplace(std::string(text, eq), std::string(eq + 1));
  }
  return env;
}

std::string current_folder() {
  std::vector<char> buffer(PATH_MAX);
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size())) return buffer.data();
    if (errno != ERANGE) return {};
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace tarvel::os
#endif
