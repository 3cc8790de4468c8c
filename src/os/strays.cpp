#include "os/strays.h"

#ifdef __linux__
#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "os/process.h"
#include "os/process_tree.h"

namespace tarvel::os {

std::vector<pid_t> own_children() {
  std::vector<pid_t> out;
  bool listed = false;
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (dirent* task = ::readdir(tasks)) {
      if (task->d_name[0] == '.') continue;
      std::ifstream in(std::string("/proc/self/task/") + task->d_name + "/children");
      if (!in) continue;  // the thread has just ended, or the kernel keeps no such list
      listed = true;
      for (pid_t pid; in >> pid;) out.push_back(pid);
    }
    ::closedir(tasks);
  }
  if (!listed) {
    const pid_t self = ::getpid();
    for (const auto& p : process_table()) {
      if (p.ppid == self) out.push_back(p.pid);
    }
  }
  return out;
}

size_t StrayReaper::sweep() {
  std::lock_guard guard(sweep_lock_);
  const pid_t self = ::getpid();
  std::map<pid_t, uint64_t> zombies;
  size_t reaped = 0;
  for (const pid_t pid : own_children()) {
    const auto info = process_info(pid);
    if (!info || info->state != 'Z' || info->ppid != self || is_spawned_child(pid)) continue;
    const auto seen = zombies_.find(pid);
    if (seen != zombies_.end() && seen->second == info->start_time) {
      // Still unreaped a whole interval later: nobody else is going to.
      if (::waitpid(pid, nullptr, WNOHANG) == pid) ++reaped;
    } else {
      zombies[pid] = info->start_time;
    }
  }
  zombies_ = std::move(zombies);
  ++sweeps_;
  return reaped;
}

uint64_t StrayReaper::sweeps() const {
  std::lock_guard guard(sweep_lock_);
  return sweeps_;
}

namespace {

enum class ChildEnd { ended, no_child };

// Blocks until some child of the program has ended, reaping none (WNOWAIT), however long that
// takes; the only point at which stop() may cancel the thread. Nothing here needs unwinding.
ChildEnd wait_for_a_child_end() {
  for (;;) {
    siginfo_t info{};
    ::pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
    const int r = ::waitid(P_ALL, 0, &info, WEXITED | WNOWAIT);
    const int error = errno;
    ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    if (r == 0) return ChildEnd::ended;
    if (error != EINTR) return ChildEnd::no_child;  // ECHILD
  }
}

}  // namespace

bool StrayReaper::pause() {
  std::unique_lock guard(lock_);
  return !wake_.wait_for(guard, interval_, [this] { return stopping_; });
}

void StrayReaper::run() {
  ::pthread_setname_np(::pthread_self(), "stray-reaper");
  // Cancelled by stop() only while it waits for a child's end.
  ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
  for (;;) {
    if (wait_for_a_child_end() == ChildEnd::ended) {
      try {
        sweep();
      } catch (...) {
        // Out of memory for the list: the next sweep tries again.
      }
    }
    // A zombie still there (a stray seen once, or one its owner has yet to reap) ends the next
    // wait at once, and without a child there is nothing to wait on: at most one look an interval.
    if (!pause()) return;
  }
}

void StrayReaper::start() {
  std::lock_guard guard(lock_);
  if (thread_.joinable() || stopping_) return;
  thread_ = std::thread([this] { run(); });
}

void StrayReaper::stop() {
  std::thread ending;
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
    ending = std::move(thread_);
  }
  wake_.notify_all();
  if (!ending.joinable()) return;
  // Deferred: takes effect only in the wait for a child's end, at once if it is there now or
  // when it gets there; a thread sweeping or pausing sees `stopping_` first.
  ::pthread_cancel(ending.native_handle());
  ending.join();
}

}  // namespace tarvel::os
#endif
