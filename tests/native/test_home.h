#pragma once
// Every test process runs in its own temporary HOME with its XDG folders inside it:
//   <home>/data, <home>/config, <home>/cache, <home>/runtime (mode 0700).
// It is set before main(), since GLib reads these variables once.
#include <filesystem>

const std::filesystem::path& test_home();
