#pragma once
// A stand-in application for the supervisor (records every event it is handed) and a runner
// set-up in temporary folders: an application folder holding a fixture as runner/client/cli.js,
// a pretend executable folder holding the runtime, a home folder, and the environment and
// settings the supervisor is given.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "../os/support.h"
#include "shell/linux/autostart.h"
#include "shell/linux/deep_link.h"
#include "shell/log.h"
#include "shell/shell.h"
#include "sidecar.h"

namespace testsupport {

using shell::Json;

class FakeApp final : public shell::App {
 public:
  struct Event {
    std::string name;
    Json payload;
  };

  explicit FakeApp(std::vector<std::string> link_schemes = {})
      : links_("com.example.test", "Test", std::move(link_schemes)),
        autostart_("com.example.test", "Test", "/bin/true") {}

  template <typename T>
  void manage(std::shared_ptr<T> state) {
    managed_[std::type_index(typeid(T))] = std::move(state);
  }

  void emit(std::string_view name, const Json& payload) override {
    std::lock_guard guard(lock_);
    events_.push_back({std::string(name), payload});
    changed_.notify_all();
  }
  void post(std::function<void()> fn) override { fn(); }
  void show_window(std::string_view) override {}
  void hide_window(std::string_view) override {}
  void exit(int code) override { exit_code_ = code; }
  void relaunch(std::string program) override {
    std::lock_guard guard(lock_);
    relaunched_ = std::move(program);
    exit_code_ = 0;
    changed_.notify_all();
  }
  const shell::Config& config() const override { return config_; }
  shell::DeepLinks& deep_links() override { return links_; }
  shell::Autostart& autostart() override { return autostart_; }
  std::string data_folder() const override { return {}; }
  bool has_window(std::string_view) const override { return false; }
  void on_close_requested(std::string_view, std::function<bool()>) override {}
  int run(shell::ExitHandler) override { return 0; }

  std::vector<Event> events() const {
    std::lock_guard guard(lock_);
    return events_;
  }
  std::vector<Json> payloads(std::string_view name) const {
    std::vector<Json> out;
    for (const auto& e : events()) {
      if (e.name == name) out.push_back(e.payload);
    }
    return out;
  }
  std::vector<Json> statuses() const { return payloads(tarvel::kRunnerStatusEvent); }
  std::vector<Json> runner_events() const { return payloads(tarvel::kRunnerEvent); }

  // Waits until `done` holds for the events so far.
  bool wait_for(const std::function<bool(const FakeApp&)>& done, std::chrono::milliseconds limit) {
    // The lock is held while `done` looks (it may take it again), so no event slips by unseen.
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, limit, [&] { return done(*this); });
  }
  // Waits until a status with this state has been emitted `count` times.
  bool wait_for_status(const std::string& state, size_t count, std::chrono::milliseconds limit) {
    return wait_for([&](const FakeApp& a) { return count_state(a.statuses(), state) >= count; }, limit);
  }
  bool wait_for_event_type(const std::string& type, std::chrono::milliseconds limit) {
    return wait_for(
        [&](const FakeApp& a) {
          for (const auto& e : a.runner_events()) {
            if (e.is_object() && e.value("type", "") == type) return true;
          }
          return false;
        },
        limit);
  }

  static size_t count_state(const std::vector<Json>& statuses, const std::string& state) {
    size_t n = 0;
    for (const auto& s : statuses) n += s.value("state", "") == state;
    return n;
  }

  // The last 40 events, one per line, for failure messages.
  std::string dump() const {
    std::string out;
    const auto all = events();
    if (all.size() > 40) out += "  … " + std::to_string(all.size() - 40) + " earlier events\n";
    for (size_t i = all.size() > 40 ? all.size() - 40 : 0; i < all.size(); ++i) {
      const auto& e = all[i];
      std::string payload = e.payload.dump();
      if (payload.size() > 200) payload = payload.substr(0, 200) + "…";
      out += "  " + e.name + " " + payload + "\n";
    }
    return out;
  }

  int exit_code() const { return exit_code_; }
  std::string relaunched() const {
    std::lock_guard guard(lock_);
    return relaunched_;
  }

 private:
  mutable std::recursive_mutex lock_;
  std::condition_variable_any changed_;
  std::vector<Event> events_;
  shell::Config config_;
  shell::DeepLinks links_;
  shell::Autostart autostart_;
  std::atomic<int> exit_code_{-1};
  std::string relaunched_;  // guarded by lock_
};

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
