#pragma once
// The runner as the supervisor starts it on Windows, in a temporary folder: the stand-in runner
// as the runtime next to the executable, the runner script in the resource folder, and a user
// profile of its own.
#include <nlohmann/json.hpp>

#include "git.h"
#include "os/env.h"
#include "sidecar.h"
#include "win/support.h"

namespace testsupport {

struct WindowsRunner {
  TempDir root;
  fs::path app = root / "app";    // resource folder: runner\client\cli.js
  fs::path exe = root / "exe";    // the executable's folder: bun.exe
  fs::path home = root / "home";  // the user's profile
  tarvel::os::Env env;
  nlohmann::json settings = nlohmann::json::object();
  tarvel::git::GitProbe probe;

  WindowsRunner() {
    write_file(app / "runner" / "client" / "cli.js", "// the runner script\n");
    fs::create_directories(exe);
    fs::create_directories(home);
    fs::copy_file(stand_in_runner(), exe / "bun.exe");
    env = tarvel::os::current_env();
    env.erase("HOME");
    env["USERPROFILE"] = home.string();
    env["PATH"] = "C:\\windows\\system32;C:\\windows";
  }

  tarvel::git::Places places() const { return {app.string(), "", exe.string()}; }

  tarvel::Supervisor::Options options() {
    tarvel::Supervisor::Options o;
    o.environment = [this] { return env; };
    o.settings = [this] { return settings; };
    o.places = [this](const shell::App&) { return places(); };
    o.git_probe = &probe;
    return o;
  }
};

}  // namespace testsupport
