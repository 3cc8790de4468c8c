#pragma once
// What the tray and notification tests share: a private bus of their own, a stand-in application
// that records what the tray and notifications ask of it, waiting while the main loop runs, and
// the log captured from standard error.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../os/support.h"
#include "config.h"
#include "lib.h"
#include "shell/autostart.h"
#include "shell/deep_links.h"
#include "shell/log.h"
#include "shell/main_thread.h"
#include "shell/shell.h"
#include "test_home.h"

namespace traytest {

using shell::Json;
namespace fs = std::filesystem;

// Runs the default main context until `done` holds or `limit` passes.
inline bool pump_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Runs the default main context for a while, for "nothing happens" checks.
inline void pump_for(std::chrono::milliseconds span) {
  pump_until([] { return false; }, span);
}

// A dbus-daemon of the test's own, with no services to start on demand, so nothing installed
// on the machine answers in a stand-in's place. DBUS_SESSION_BUS_ADDRESS points at it while it
// lives.
class PrivateBus {
 public:
  PrivateBus() {
    static int serial = 0;
    dir_ = test_home() / ("bus-" + std::to_string(getpid()) + "-" + std::to_string(++serial));
    fs::create_directories(dir_);
    const fs::path config = dir_ / "bus.conf";
    std::ofstream(config) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)" << (dir_ / "socket").string() << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
    const std::string config_arg = "--config-file=" + config.string();
    const char* argv[] = {"dbus-daemon", config_arg.c_str(), "--nofork", "--nopidfile", "--print-address=1", nullptr};
    GError* error = nullptr;
    gint out = -1;
    if (!g_spawn_async_with_pipes(nullptr, const_cast<char**>(argv), nullptr,
                                  static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDERR_TO_DEV_NULL), nullptr,
                                  nullptr, &pid_, nullptr, &out, nullptr, &error)) {
      ADD_FAILURE() << "dbus-daemon: " << (error ? error->message : "?");
      g_clear_error(&error);
      return;
    }
    std::string line;
    char c = 0;
    while (::read(out, &c, 1) == 1 && c != '\n') line += c;
    ::close(out);
    address_ = line;
    if (const char* old = g_getenv("DBUS_SESSION_BUS_ADDRESS")) saved_ = old;
    g_setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), TRUE);
  }
  ~PrivateBus() {
    if (saved_) {
      g_setenv("DBUS_SESSION_BUS_ADDRESS", saved_->c_str(), TRUE);
    } else {
      g_unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      g_spawn_close_pid(pid_);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return address_; }
  bool ok() const { return !address_.empty(); }

 private:
  fs::path dir_;
  GPid pid_ = 0;
  std::string address_;
  std::optional<std::string> saved_;
};

// The application as the tray and notifications see it: events recorded, window operations
// posted to the main loop like the real shell's, the window's visibility kept here.
class TrayApp final : public shell::App {
 public:
  struct Event {
    std::string name;
    Json payload;
  };

  TrayApp()
      : links_(tarvel::kIdentifier, tarvel::kProductName, {}),
        autostart_(tarvel::kIdentifier, tarvel::kProductName, "/bin/true") {
    config_.identifier = tarvel::kIdentifier;
    config_.product_name = tarvel::kProductName;
    config_.window.label = tarvel::kMainWindow;
  }

  void emit(std::string_view name, const Json& payload) override {
    std::lock_guard lock(lock_);
    events_.push_back({std::string(name), payload});
  }
  void post(std::function<void()> fn) override { shell::post_to_main(std::move(fn)); }
  void show_window(std::string_view label) override {
    post([this, label = std::string(label)] {
      if (label != tarvel::kMainWindow || !window_) return;
      std::lock_guard lock(lock_);
      visible_ = true;
      ++shows_;
    });
  }
  void hide_window(std::string_view label) override {
    post([this, label = std::string(label)] {
      if (label != tarvel::kMainWindow || !window_) return;
      std::lock_guard lock(lock_);
      visible_ = false;
      ++hides_;
    });
  }
  void exit(int code) override {
    post([this, code] {
      std::lock_guard lock(lock_);
      exit_code_ = code;
    });
  }
  void relaunch(std::string) override { exit(0); }
  const shell::Config& config() const override { return config_; }
  shell::DeepLinks& deep_links() override { return links_; }
  shell::Autostart& autostart() override { return autostart_; }
  std::string data_folder() const override { return (test_home() / "data" / tarvel::kIdentifier).string(); }
  bool has_window(std::string_view label) const override { return window_ && label == tarvel::kMainWindow; }
  std::optional<bool> is_window_visible(std::string_view label) const override {
    if (!has_window(label) || !visibility_known_) return std::nullopt;
    std::lock_guard lock(lock_);
    return visible_;
  }
  void on_close_requested(std::string_view, std::function<bool()>) override {}
  int run(shell::ExitHandler) override { return 0; }

  // ---- for the tests
  void set_window(bool present) { window_ = present; }
  void set_visibility_known(bool known) { visibility_known_ = known; }
  void set_visible(bool visible) {
    std::lock_guard lock(lock_);
    visible_ = visible;
  }
  bool visible() const {
    std::lock_guard lock(lock_);
    return visible_;
  }
  int shows() const {
    std::lock_guard lock(lock_);
    return shows_;
  }
  int hides() const {
    std::lock_guard lock(lock_);
    return hides_;
  }
  std::optional<int> exit_code() const {
    std::lock_guard lock(lock_);
    return exit_code_;
  }
  std::vector<Event> events() const {
    std::lock_guard lock(lock_);
    return events_;
  }
  std::vector<Json> payloads(std::string_view name) const {
    std::vector<Json> out;
    for (const auto& e : events()) {
      if (e.name == name) out.push_back(e.payload);
    }
    return out;
  }

 private:
  shell::Config config_;
  shell::DeepLinks links_;
  shell::Autostart autostart_;
  mutable std::mutex lock_;
  std::vector<Event> events_;
  bool window_ = true;
  bool visibility_known_ = true;
  bool visible_ = true;
  int shows_ = 0;
  int hides_ = 0;
  std::optional<int> exit_code_;
};

// The program's log while this lives (standard error captured, see StderrCapture), with the
// program's default filter, and a wait that keeps the main loop running.
class LogCapture : public testsupport::StderrCapture {
 public:
  LogCapture() {
    static const bool logger = (shell::log::init(tarvel::kDefaultLogFilter, nullptr, nullptr), true);
    (void)logger;
  }
  // Waits (the main loop running) until the log holds `part`.
  bool wait_for(const std::string& part, std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    return pump_until([&] { return contains(part); }, limit);
  }
};

}  // namespace traytest
