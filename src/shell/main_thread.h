#pragma once
#include <functional>

namespace shell {

// Records the calling thread as the main thread; call once, first thing in main().
void mark_main_thread();
bool on_main_thread();

// Runs `fn` on the main loop's thread, in posting order. Safe from any thread; `fn` runs even
// when posted before the loop starts (it waits for the loop). Exceptions thrown by `fn` are
// caught and logged.
void post_to_main(std::function<void()> fn);

// Main thread, outside the loop (tests): runs one round of what the main loop has ready, posted
// functions among it, without waiting for more; returns whether anything ran.
bool run_main_once();

}  // namespace shell
