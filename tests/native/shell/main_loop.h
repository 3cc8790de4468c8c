#pragma once
// Runs the main loop from a test, with nothing but the shell's own neutral calls, so the tests
// that use it build for every platform.
#include <chrono>
#include <functional>
#include <thread>

#include "shell/main_thread.h"

namespace testsupport {

// Runs what is posted to the main thread until `done` holds or `limit` passes.
inline bool pump_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (!shell::run_main_once()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Runs what is posted to the main thread for `span`.
inline void pump_for(std::chrono::milliseconds span) {
  pump_until([] { return false; }, span);
}

}  // namespace testsupport
