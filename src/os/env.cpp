#include "os/env.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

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

std::optional<std::string> env_get(const Env& env, std::string_view name) {
  const auto it = env.find(name);
  if (it == env.end()) return std::nullopt;
  return it->second;
}

std::string home_or(const Env& env, const std::string& fallback) {
  if (auto home = env_get(env, "HOME")) return *home;
  if (auto profile = env_get(env, "USERPROFILE")) return *profile;
  return fallback;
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
