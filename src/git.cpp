#include "git.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "shell/log.h"

namespace tarvel::git {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSidecarTarget = "tarvel_desktop_lib::sidecar";
constexpr const char* kGitTarget = "tarvel_desktop_lib::git";
constexpr auto kProbeTimeout = std::chrono::seconds(10);

bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

bool is_file(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// In the platform's own form: the layouts are written with "/", Windows paths use "\\".
std::string join(const std::string& base, std::string_view relative) {
  return (fs::path(base) / fs::path(relative)).make_preferred().string();
}

std::optional<ResourceGit> match_layouts(const std::string& root) {
  for (const auto& layout : GIT_LAYOUTS) {
    const std::string git = join(root, layout.git);
    if (!is_file(git) || !is_file(join(root, layout.https_transport))) continue;
    ResourceGit found;
    found.git_exe = git;
    for (const char* dir : layout.path_dirs) {
      if (dir) found.path_dirs.push_back(join(root, dir));
    }
    found.exec_path = join(root, layout.exec_path);
    const std::string templates = join(root, layout.templates);
    if (is_file(join(templates, "description"))) found.templates = templates;
    return found;
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::string, std::string> find_keeper(const Places& places) {
  constexpr std::string_view kKeeper = "tarvel-keeper";
  for (const auto& folder : {places.executable_dir, places.resource_dir}) {
    if (!folder) continue;
    const std::string path = join(*folder, kKeeper);
    if (!exists(path)) continue;
    if (!is_file(path)) return std::unexpected(fmt::format("{} cannot be run: it is not a file", path));
    if (auto runnable = os::check_runnable(path); !runnable) {
      return std::unexpected(fmt::format("{} cannot be run: {}", path, runnable.error()));
    }
    return path;
  }
  return std::unexpected(std::string("tarvel-keeper is missing beside the program"));
}

std::optional<std::string> find_runner_script(const Places& places) {
  constexpr std::string_view kScript = "runner/client/cli.js";
  std::vector<std::string> candidates;
  if (places.resource_dir) candidates.push_back(join(*places.resource_dir, kScript));
  if (!places.build_source_dir.empty()) candidates.push_back(join(places.build_source_dir, kScript));
  if (places.executable_dir) candidates.push_back(join(*places.executable_dir, kScript));
  for (const auto& c : candidates) {
    if (exists(c)) return c;
  }
  return std::nullopt;
}

std::string child_path(const os::Env& env, os::PathRules rules) {
  const std::string current = os::env_get(env, "PATH").value_or("");
  std::vector<std::string> candidates;
  if (const auto home = os::env_get(env, "HOME")) {
    for (const char* rel : {".local/share/fnm/aliases/default/bin", ".local/bin", ".nvm/current/bin", ".asdf/shims",
                            ".volta/bin", ".cargo/bin"}) {
      candidates.push_back(os::join_folder(*home, rel, rules));
    }
  }
  for (const char* fixed : {"/opt/homebrew/bin", "/opt/homebrew/sbin", "/usr/local/bin"}) candidates.push_back(fixed);
  for (auto& entry : os::split_path_list(current, rules)) candidates.push_back(std::move(entry));

  std::vector<std::string> unique;
  for (auto& c : candidates) {
    if (std::find(unique.begin(), unique.end(), c) == unique.end()) unique.push_back(std::move(c));
  }
  auto joined = os::join_path_list(unique, rules);
  return joined ? *joined : current;
}

std::string child_path() { return child_path(os::current_env()); }

std::optional<JsRuntime> find_js_runtime(const Places& places, const os::Env& env, os::PathRules rules) {
  if (places.executable_dir) {
    for (const char* name : {"bun", "bun.exe"}) {
      const std::string candidate = join(*places.executable_dir, name);
      if (is_file(candidate)) return JsRuntime{candidate, true};
    }
  }
  for (const auto& entry : os::split_path_list(child_path(env, rules), rules)) {
    for (const char* name : {"node", "node.exe"}) {
      const std::string candidate = join(entry, name);
      if (is_file(candidate)) return JsRuntime{candidate, false};
    }
  }
  if (const auto home = os::env_get(env, "HOME")) {
    std::error_code ec;
    fs::directory_iterator it(join(*home, ".local/share/fnm/node-versions"), ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const std::string candidate = join(it->path().string(), "installation/bin/node");
      if (is_file(candidate)) return JsRuntime{candidate, false};
    }
  }
  return std::nullopt;
}

os::Command runtime_command(const Places& places, const os::Env& env) {
  os::Command command;
  const auto runtime = find_js_runtime(places, env);
  command.program = runtime ? runtime->path : "node";
  command.env = env;
  command.set_env("PATH", child_path(env));
  return command;
}

std::optional<ResourceGit> find_resource_git(const Places& places) {
  if (places.resource_dir) {
    if (auto found = match_layouts(join(*places.resource_dir, kGitRootName))) return found;
  }
  if (!places.build_source_dir.empty()) return match_layouts(join(places.build_source_dir, kGitRootName));
  return std::nullopt;
}

bool GitProbe::runs(const std::string& git_exe, const os::Env& env) {
  std::lock_guard guard(lock_);
  if (answer_) return *answer_;
  ++runs_made_;
  os::Command command;
  command.program = git_exe;
  command.args = {"--version"};
  command.env = env;
  const auto output = os::run_captured(std::move(command), kProbeTimeout);
  answer_ = output && !output->timed_out && output->code == 0 && output->out.starts_with("git version");
  return *answer_;
}

int GitProbe::runs_made() const {
  std::lock_guard guard(lock_);
  return runs_made_;
}

GitProbe& GitProbe::process() {
  static GitProbe probe;
  return probe;
}

bool resource_git_runs(const std::string& git_exe, const os::Env& env, GitProbe& probe) {
  return probe.runs(git_exe, env);
}

void apply_git_environment(const Places& places, os::Command& command, GitProbe& probe, os::PathRules rules) {
  const auto git = find_resource_git(places);
  if (!git) return;
  if (!resource_git_runs(git->git_exe, command.env, probe)) {
    shell::log::warn(kGitTarget, "bundled git at {} won't run here — using the machine's own", git->git_exe);
    return;
  }
  std::vector<std::string> entries = git->path_dirs;
  for (auto& entry : os::split_path_list(child_path(command.env, rules), rules)) entries.push_back(std::move(entry));
  if (auto joined = os::join_path_list(entries, rules)) command.set_env("PATH", *joined);
  command.set_env("GIT_EXEC_PATH", git->exec_path);
  if (git->templates) command.set_env("GIT_TEMPLATE_DIR", *git->templates);
  shell::log::info(kSidecarTarget, "using the bundled git at {}", git->git_exe);
}

}  // namespace tarvel::git
