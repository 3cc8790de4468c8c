#pragma once
// Tool discovery: the runner script, a JavaScript runtime to execute it, the `PATH` its
// children get, and the git distribution carried in the application's resources.
//
// Everything is a plain file-system check made when it is needed; only the answer of the git
// probe is kept, for the life of the process.
#include <array>
#include <mutex>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "os/env.h"
#include "os/path_list.h"
#include "os/process.h"

namespace shell {
class App;
}

namespace tarvel::git {

// Where the application's files may be.
struct Places {
  // The folder the window shell reports for the application's resources (Linux: the version
  // folder of an updatable installation, or <prefix>/lib/<program> of a package; Windows: the
  // executable's folder); absent when it cannot tell, as in a build tree.
  std::optional<std::string> resource_dir;
  // The source tree of a development build; empty in release builds (no fallback then).
  std::string build_source_dir;
  // The folder of the running executable; absent when it cannot be determined.
  std::optional<std::string> executable_dir;
};

// The places of the running program.
Places places(const shell::App& app);
// The places of the program at `executable` (a resolved path).
Places places_of(const std::string& executable);

struct JsRuntime {
  std::string path;
  bool from_application = false;  // the runtime next to the application's executable
};

struct ResourceGit {
  std::string git_exe;
  std::vector<std::string> path_dirs;
  std::string exec_path;
  std::optional<std::string> templates;
};

struct GitLayout {
  const char* git;
  std::array<const char*, 2> path_dirs;  // unused slots are null
  const char* exec_path;
  const char* https_transport;
  const char* templates;
};

// The layouts of a git distribution, tried in this order (paths below the git root).
inline constexpr std::array<GitLayout, 3> GIT_LAYOUTS = {{
    {"bin/git", {"bin", nullptr}, "libexec/git-core", "libexec/git-core/git-remote-https", "share/git-core/templates"},
    {"cmd/git.exe", {"cmd", "mingw64/bin"}, "mingw64/libexec/git-core", "mingw64/bin/git-remote-https.exe",
     "mingw64/share/git-core/templates"},
    {"cmd/git.exe", {"cmd", "clangarm64/bin"}, "clangarm64/libexec/git-core", "clangarm64/bin/git-remote-https.exe",
     "clangarm64/share/git-core/templates"},
}};

inline constexpr const char* kGitRootName = "resources-git";

// The runner script `runner/client/cli.js`: below the resource folder, the source tree, then the
// executable's folder; the first path that exists.
std::optional<std::string> find_runner_script(const Places& places);

// The keeper program the runner is started under (Linux): "tarvel-keeper" in the executable's
// folder, then in the resource folder; the first one that exists. One that exists but cannot be
// run (no execute permission, a folder) is as good as missing: the error says which and why.
std::expected<std::string, std::string> find_keeper(const Places& places);

// "bun"/"bun.exe" next to the executable; else "node"/"node.exe" on child_path(); else the
// newest-listed fnm installation under HOME.
std::optional<JsRuntime> find_js_runtime(const Places& places, const os::Env& env,
                                         os::PathRules rules = os::kNativePathRules);

// The PATH for runner children: version-manager and package-manager folders first, then the
// user's own PATH, without repeats. Never fails: when the list cannot be written, the PATH read
// from `env` is returned as it was.
std::string child_path(const os::Env& env, os::PathRules rules = os::kNativePathRules);
std::string child_path();

// A command for the runtime: its path (or the bare name "node", left to the search of the
// child's PATH, when none is found), the environment `env` with PATH = child_path(env).
os::Command runtime_command(const Places& places, const os::Env& env);

std::optional<ResourceGit> find_resource_git(const Places& places);

// Whether the bundled git runs on this machine: asked once, by running it with "--version";
// every later call gives the same answer without running it again.
class GitProbe {
 public:
  bool runs(const std::string& git_exe, const os::Env& env);
  // How many times git was run: 0 before the first question, 1 after.
  int runs_made() const;
  // The probe of this process.
  static GitProbe& process();

 private:
  mutable std::mutex lock_;
  std::optional<bool> answer_;
  int runs_made_ = 0;
};

bool resource_git_runs(const std::string& git_exe, const os::Env& env, GitProbe& probe = GitProbe::process());

// When the bundled git is there and runs: its folders go in front of the command's PATH, and
// GIT_EXEC_PATH (and GIT_TEMPLATE_DIR when there are templates) are set. Otherwise the command
// is left as it is (a warning says so when the git is there but does not run).
void apply_git_environment(const Places& places, os::Command& command, GitProbe& probe = GitProbe::process(),
                           os::PathRules rules = os::kNativePathRules);

}  // namespace tarvel::git
