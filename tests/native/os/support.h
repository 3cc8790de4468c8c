#pragma once
// Helpers shared by the Linux process and runner tests: fixtures, processes, descriptors,
// threads, captured standard error (the portable ones are in common.h).
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "common.h"
#include "os/process_tree.h"

namespace testsupport {

namespace fs = std::filesystem;

inline std::string fixture(const std::string& rel) { return std::string(TEST_FIXTURES_DIR) + "/" + rel; }

// A process as it was seen once: its pid and start time, so a later process with the same pid
// is not mistaken for it.
struct Seen {
  pid_t pid = 0;
  uint64_t start = 0;
};

inline std::optional<Seen> see(pid_t pid) {
  auto info = tarvel::os::process_info(pid);
  if (!info) return std::nullopt;
  return Seen{pid, info->start_time};
}

// The process is still there (alive or a zombie).
inline bool present(const Seen& s) {
  auto info = tarvel::os::process_info(s.pid);
  return info && info->start_time == s.start;
}

inline char state_of(const Seen& s) {
  auto info = tarvel::os::process_info(s.pid);
  return info && info->start_time == s.start ? info->state : '-';
}

inline size_t count_entries(const char* folder) {
  size_t n = 0;
  for (auto it = fs::directory_iterator(folder); it != fs::directory_iterator(); ++it) ++n;
  return n;
}

inline size_t open_descriptors() { return count_entries("/proc/self/fd"); }

// The supervisor's threads, by the names it gives them: runner-stdout, runner-stderr and
// runner-watcher.
inline size_t runner_threads() {
  size_t n = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) n += read_file(task.path() / "comm").starts_with("runner-");
  return n;
}
inline size_t thread_count() { return count_entries("/proc/self/task"); }

// How often the program's threads named `name` have gone to sleep (their voluntary context
// switches, one per wakeup), summed; absent while none is running.
inline std::optional<uint64_t> wakeups_of(const std::string& name) {
  std::optional<uint64_t> sum;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    if (read_file(task.path() / "comm") != name + "\n") continue;
    const std::string status = read_file(task.path() / "status");
    const auto at = status.find("\nvoluntary_ctxt_switches:");
    if (at == std::string::npos) continue;
    sum = sum.value_or(0) + std::stoull(status.substr(at + 26));
  }
  return sum;
}

}  // namespace testsupport

namespace testsupport {

// Sends the program's standard error to a file while it lives, so a test can read what was
// logged; the text is copied back to the real standard error at the end.
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    saved_ = ::dup(2);
    const int fd = ::open(file_.str().append("/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrCapture() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    const std::string captured = text();
    std::fwrite(captured.data(), 1, captured.size(), stderr);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  std::string text() const { return read_file(file_ / "stderr"); }
  bool contains(const std::string& part) const { return text().find(part) != std::string::npos; }
  bool eventually_contains(const std::string& part, std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    return eventually([&] { return contains(part); }, limit);
  }

 private:
  TempDir file_;
  int saved_ = -1;
};

// While it lives, files are checked against their permissions on this thread as for an ordinary
// user: the tests run as root, which reads a file whatever its mode.
class OwnerPermissionsOnly {
 public:
  OwnerPermissionsOnly() {
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) reduced[cap / 32].effective &= ~(1u << (cap % 32));
    active_ = ::syscall(SYS_capset, &header_, reduced) == 0;  // capabilities are per thread
  }
  ~OwnerPermissionsOnly() {
    if (active_) ::syscall(SYS_capset, &header_, saved_);
  }
  OwnerPermissionsOnly(const OwnerPermissionsOnly&) = delete;
  OwnerPermissionsOnly& operator=(const OwnerPermissionsOnly&) = delete;

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  bool active_ = false;
};

}  // namespace testsupport
