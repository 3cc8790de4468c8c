/*
 * Reads variables from a given environment map and picks a home folder.
 */
#include "os/env.h"

namespace tarvel::os {

std::optional<std::string> env_get(const Env& env, std::string_view name) {
  const auto it = env.find(name);
  if (it == env.end()) return std::nullopt;
  return it->second;
}

std::string home_or(const Env& env, const std::string& fallback) {
  // A variable set to empty text still counts and ends the search.
  if (auto home = env_get(env, "HOME")) return *home;
  if (auto profile = env_get(env, "USERPROFILE")) return *profile;
  return fallback;
}

}  // namespace tarvel::os
