/*
 * Lets code written against shell::App run in a test without windows or an event loop. Events
 * emitted by the code under test are appended to one list under a lock, and each addition wakes
 * the threads waiting in wait_for(), which look at the whole list again. The readers hand out
 * copies, so a test can go through them while other threads go on emitting. Exit and relaunch are
 * only noted down for the test to ask about, and the window calls do nothing.
 */
#pragma once
// A stand-in application for the supervisor and the commands: records every event it is handed
// and lets a test wait for the ones it expects.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "shell/autostart.h"
#include "shell/deep_links.h"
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

  // Without schemes the links facility is set up with an empty list; tests of links pass their
  // own.
  explicit FakeApp(std::vector<std::string> link_schemes = {})
      : links_("com.example.test", "Test", std::move(link_schemes)),
        autostart_("com.example.test", "Test", "/bin/true") {}

  template <typename T>
  void manage(std::shared_ptr<T> state) {
    // Keyed by the type T as the caller names it, so a second state of the same type replaces the
    // first.
    managed_[std::type_index(typeid(T))] = std::move(state);
  }

  // May be called from any thread. The name is copied because a string_view need not outlive the
  // call.
  void emit(std::string_view name, const Json& payload) override {
    std::lock_guard guard(lock_);
    events_.push_back({std::string(name), payload});
    changed_.notify_all();
  }
  // Runs fn at once on the calling thread, so its effects are complete when post() returns; there
  // is no queue to drain.
  void post(std::function<void()> fn) override { fn(); }
  void show_window(std::string_view) override {}
  void hide_window(std::string_view) override {}
  void exit(int code) override { exit_code_ = code; }
  // Counts as an exit with code 0 as well, so exit_code() no longer gives -1 afterwards.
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
  // Works on the copy from events(), so it needs no lock of its own; the order of emission is
  // kept.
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
    // The wait gives up one level of the recursive lock. A caller already holding it would keep
    // emit() out for the whole wait. At the limit the result is what done says then.
    return changed_.wait_for(guard, limit, [&] { return done(*this); });
  }
  // Waits until a status with this state has been emitted `count` times.
  bool wait_for_status(const std::string& state, size_t count, std::chrono::milliseconds limit) {
    // Counts from the start of the test, not from this call: to see a state come round a second
    // time, ask for 2.
    return wait_for([&](const FakeApp& a) { return count_state(a.statuses(), state) >= count; }, limit);
  }
  bool wait_for_event_type(const std::string& type, std::chrono::milliseconds limit) {
    return wait_for(
        [&](const FakeApp& a) {
          for (const auto& e : a.runner_events()) {
            // Checked first because value() throws on JSON that is not an object.
            if (e.is_object() && e.value("type", "") == type) return true;
          }
          return false;
        },
        limit);
  }

  static size_t count_state(const std::vector<Json>& statuses, const std::string& state) {
    size_t n = 0;
    // The comparison adds 0 or 1. A status without a state counts as the empty string.
    for (const auto& s : statuses) n += s.value("state", "") == state;
    return n;
  }

  // The last 40 events, one per line, for failure messages.
  std::string dump() const {
    std::string out;
    const auto all = events();
    if (all.size() > 40) out += "  … " + std::to_string(all.size() - 40) + " earlier events\n";
    // With 45 events this starts at index 5, after a line telling of 5 earlier ones. The test for
    // more than 40 keeps the unsigned subtraction from wrapping round.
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
  // Recursive because the condition in wait_for() runs with the lock held and calls readers that
  // take it again; mutable because those readers are const.
  mutable std::recursive_mutex lock_;
  // The _any kind is needed, as std::condition_variable works only with a plain std::mutex.
  std::condition_variable_any changed_;
  std::vector<Event> events_;
  shell::Config config_;
  shell::DeepLinks links_;
  shell::Autostart autostart_;
  // Atomic because it is read and written without the lock; -1 means that no exit was asked for.
  std::atomic<int> exit_code_{-1};
  std::string relaunched_;  // guarded by lock_
};

}  // namespace testsupport
