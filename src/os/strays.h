#pragma once
// Reaping the program's stray children (Linux). Once the program is a child subreaper, every
// orphan below it comes to it: a runner's grandchildren, but also whatever the desktop started
// for it, such as the handler of a link the user opened, which the launcher forked away from
// itself. Nobody waits for those, so each would stay a zombie.
//
// A stray is a zombie child of the program that spawn() did not start (its Child reaps it) and
// that was already a zombie on the previous sweep: children whose owner reaps them at once (GLib
// reaps its own as their end is signalled; a runner's tree is reaped by its watcher and its kill)
// are left to that owner. Live children are never touched, so a tree being killed is not
// disturbed either.
//
// The reaper's thread sleeps until a child of the program ends (a wait for any child's end that
// reaps nothing), sweeps, and sleeps again, at least an interval later: while a zombie is left
// (a stray seen once, or one its owner has yet to reap) it sweeps once an interval. A program
// without any child has nothing to wait on, and looks again every interval.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace tarvel::os {

// The program's children, from the children lists of all its threads (an orphan is adopted by
// one of them; a child belongs to the thread that started it).
std::vector<pid_t> own_children();

class StrayReaper {
 public:
  explicit StrayReaper(std::chrono::milliseconds interval = std::chrono::seconds(1)) : interval_(interval) {}
  ~StrayReaper() { stop(); }
  StrayReaper(const StrayReaper&) = delete;
  StrayReaper& operator=(const StrayReaper&) = delete;

  // One look: reaps the strays already seen on the last look and remembers the zombies seen for
  // the first time. Returns how many were reaped.
  size_t sweep();

  // Sweeps on a thread of its own, whenever a child has ended, until stop(). Idempotent.
  void start();
  // Ends the thread and waits for it.
  void stop();

  // How many sweeps the thread has made; for tests.
  uint64_t sweeps() const;

 private:
  void run();
  // Waits `interval_`, or less when stop() comes; false when stopped.
  bool pause();

  std::chrono::milliseconds interval_;
  mutable std::mutex sweep_lock_;
  std::map<pid_t, uint64_t> zombies_;  // seen on the last sweep: pid → start time
  uint64_t sweeps_ = 0;

  std::mutex lock_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tarvel::os
