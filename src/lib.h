#pragma once
// The program's start-up and lifecycle.
namespace shell {
class App;
}

namespace tarvel {

inline constexpr const char* kDefaultLogFilter = "info,tarvel_desktop_lib=debug";
inline constexpr const char* kLogFilterEnv = "TARVEL_LOG";
inline constexpr const char* kLogStyleEnv = "TARVEL_LOG_STYLE";

// Start-up, event loop and exit; returns the process's exit code.
int run(int argc, char** argv);

}  // namespace tarvel
