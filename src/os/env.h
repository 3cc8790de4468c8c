#pragma once
// Environments as plain values: a child gets a complete copy, never the live process state, so
// what a child receives can be decided (and tested) without touching the program's own variables.
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tarvel::os {

using Env = std::map<std::string, std::string, std::less<>>;

// A copy of the program's own environment.
Env current_env();

std::optional<std::string> env_get(const Env& env, std::string_view name);

// The folder a child runs in when it should start at the user's home: `HOME` when set, else
// `USERPROFILE` when set (Windows keeps the home there), else `fallback` (the program's own
// working folder).
std::string home_or(const Env& env, const std::string& fallback);

// The program's own working folder; empty when it cannot be read.
std::string current_folder();

}  // namespace tarvel::os
