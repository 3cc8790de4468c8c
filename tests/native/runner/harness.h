#pragma once
// A runner set-up in temporary folders: an application folder holding a fixture as
// runner/client/cli.js, a pretend executable folder holding the runtime, a home folder, and the
// environment and settings the supervisor is given.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "../os/support.h"
#include "fake_app.h"
#include "shell/log.h"

namespace testsupport {

using shell::Json;

// What a test can vary before the runner starts.
struct RunnerSetup {
  TempDir root;
  fs::path app = root / "app";    // the resource folder, holding runner/client/cli.js
  fs::path exe = root / "exe";    // the pretend executable's folder, holding the runtime
  fs::path home = root / "home";  // HOME
  fs::path out = root / "out";    // FIXTURE_DIR
  tarvel::os::Env env;
  Json settings = Json::object();

  // `fixture_name` is a file of tests/fixtures/runner; ".js" ones run with node, others with sh.
  explicit RunnerSetup(const std::string& fixture_name) {
    fs::create_directories(app / "runner/client");
    fs::create_directories(exe);
    fs::create_directories(home);
    fs::create_directories(out);
    fs::create_symlink(fixture("runner/" + fixture_name), app / "runner/client/cli.js");
    const bool node = fixture_name.ends_with(".js");
    fs::create_symlink(node ? "/usr/bin/node" : "/bin/sh", exe / "bun");
    fs::create_symlink(TEST_KEEPER_BINARY, exe / "tarvel-keeper");
    env = {{"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}, {"FIXTURE_DIR", out.string()}, {"LANG", "C.UTF-8"}};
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

  tarvel::git::GitProbe probe;
};

// A runner test: the supervisor is stopped and all its threads have ended before the test's
// folders and application go away, whatever the test did.
class RunnerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (supervisor) {
      supervisor->stop();
      EXPECT_TRUE(supervisor->wait_for_threads(std::chrono::seconds(10))) << "runner threads still running";
    }
    if (HasFailure()) std::fprintf(stderr, "events emitted:\n%s", app.dump().c_str());
  }

  // The runner set-up of this test, with `fixture_name` as the runner.
  RunnerSetup& use(const std::string& fixture_name) {
    setup = std::make_unique<RunnerSetup>(fixture_name);
    return *setup;
  }

  // The supervisor, made with the set-up's options (changed by `adjust` when given).
  std::shared_ptr<tarvel::Supervisor> make(const std::function<void(tarvel::Supervisor::Options&)>& adjust = {}) {
    log_for_tests();
    auto options = setup->options();
    if (adjust) adjust(options);
    supervisor = std::make_shared<tarvel::Supervisor>(std::move(options));
    app.manage(supervisor);
    return supervisor;
  }

  std::unique_ptr<RunnerSetup> setup;
  FakeApp app;
  std::shared_ptr<tarvel::Supervisor> supervisor;
};

}  // namespace testsupport
