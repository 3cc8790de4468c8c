// Soaks: many start/stop cycles and a crash loop leave the program's descriptors, threads and
// children where they started.
//
// The crash loop runs with a 20 ms poll and a 30 ms restart delay instead of 300 ms and 1.2 s,
// so that a short run (15 s by default, TARVEL_SOAK_SECONDS to change it) goes through hundreds
// of crash-restart cycles rather than about ten.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "harness.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

struct Footprint {
  size_t descriptors, threads, runner_threads, children;
};

size_t child_count() {
  size_t n = 0;
  for (const auto& p : tarvel::os::process_table()) n += p.ppid == ::getpid();
  return n;
}

// Threads are judged by the supervisor's own (counted by name): the web engine's library, linked
// in, runs a memory scavenger thread that comes and goes by itself, so the total is only shown.
Footprint footprint() { return {open_descriptors(), thread_count(), runner_threads(), child_count()}; }

std::string describe(const Footprint& f) {
  return std::to_string(f.descriptors) + " descriptors, " + std::to_string(f.threads) + " threads (" +
         std::to_string(f.runner_threads) + " of the runner), " +
         std::to_string(f.children) + " children";
}

}  // namespace

class Soak : public RunnerTest {};

TEST_F(Soak, TwoHundredStartStopCycles) {
  use("idle.sh");
  make();
  const Footprint before = footprint();
  const auto began = std::chrono::steady_clock::now();
  for (int cycle = 1; cycle <= 200; ++cycle) {
    ASSERT_TRUE(supervisor->start(app)) << "cycle " << cycle;
    ASSERT_TRUE(app.wait_for([&](const FakeApp& a) { return a.runner_events().size() == size_t(cycle); }, 10s))
        << "cycle " << cycle;
    supervisor->stop();
  }
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(supervisor->wait_for_threads(5s));
  // A thread is counted out just before it ends; give the system a moment to remove it.
  eventually([] { return runner_threads() == 0; }, 2s);
  const Footprint after = footprint();
  std::printf("200 start/stop cycles in %.1f s; before: %s; after: %s\n",
              std::chrono::duration<double>(took).count(), describe(before).c_str(), describe(after).c_str());
  EXPECT_EQ(after.descriptors, before.descriptors);
  EXPECT_EQ(before.runner_threads, 0u);
  EXPECT_EQ(after.runner_threads, 0u);
  EXPECT_EQ(after.children, 0u);
  EXPECT_EQ(FakeApp::count_state(app.statuses(), "running"), 200u);
}

TEST_F(Soak, CrashLoop) {
  const char* env = std::getenv("TARVEL_SOAK_SECONDS");
  const auto length = std::chrono::seconds(env ? std::atoi(env) : 15);
  use("crash.sh");
  make([](tarvel::Supervisor::Options& o) {
    o.poll = 20ms;
    o.restart_delay = 30ms;
    o.quick_exit = 0ms;  // no backing off: the loop is to go round as fast as it can
  });
  const Footprint before = footprint();
  ASSERT_TRUE(supervisor->start(app));
  // No one reading taken while the loop runs says whether anything is kept from one runner to the
  // next: one taken while a runner is being started holds both ends of its three pipes and its
  // process descriptor, and the last runner's pipes too while its readers have not yet seen the
  // end of them. Between a runner's exit and the next start nothing of a runner is held, and the
  // loop passes that point dozens of times a second; so the loop is read over and over, and the
  // least each fifth of it held is what it kept: no more than before it started, and nothing but
  // the watcher waiting out the delay.
  struct Window {
    size_t descriptors = SIZE_MAX, runner_threads = SIZE_MAX, readings = 0;
  };
  std::vector<Window> windows(5);
  const auto began = std::chrono::steady_clock::now();
  for (auto now = began; now - began < length; now = std::chrono::steady_clock::now()) {
    const double done = std::chrono::duration<double>(now - began) / std::chrono::duration<double>(length);
    auto& w = windows[std::min(windows.size() - 1, static_cast<size_t>(done * static_cast<double>(windows.size())))];
    w.descriptors = std::min(w.descriptors, open_descriptors());
    w.runner_threads = std::min(w.runner_threads, runner_threads());
    ++w.readings;
    std::this_thread::sleep_for(2ms);
  }
  supervisor->stop();
  ASSERT_TRUE(supervisor->wait_for_threads(5s));
  // A thread is counted out just before it ends; give the system a moment to remove it.
  eventually([] { return runner_threads() == 0; }, 2s);
  const Footprint after = footprint();
  const auto statuses = app.statuses();
  const size_t starts = FakeApp::count_state(statuses, "starting");
  const size_t exits = FakeApp::count_state(statuses, "exited");
  std::string least;
  for (const auto& w : windows) {
    least += " " + std::to_string(w.descriptors) + "/" + std::to_string(w.runner_threads) + " (" +
             std::to_string(w.readings) + " readings)";
  }
  std::printf("crash loop of %lld s: %zu starts, %zu exits; before: %s; least descriptors/runner threads held in each "
              "fifth:%s; after: %s\n",
              static_cast<long long>(length.count()), starts, exits, describe(before).c_str(), least.c_str(),
              describe(after).c_str());
  EXPECT_GE(starts, 100u) << "the loop did not go round";
  EXPECT_EQ(FakeApp::count_state(statuses, "error"), 0u);
  EXPECT_EQ(after.descriptors, before.descriptors);
  EXPECT_EQ(after.runner_threads, 0u);
  EXPECT_EQ(after.children, 0u);
  for (size_t i = 0; i < windows.size(); ++i) {
    EXPECT_GT(windows[i].readings, 0u) << "fifth " << i + 1;
    EXPECT_LE(windows[i].descriptors, before.descriptors) << "descriptors kept through fifth " << i + 1 << " of the loop";
    EXPECT_LE(windows[i].runner_threads, 1u) << "runner threads kept through fifth " << i + 1 << " of the loop";
  }
}
