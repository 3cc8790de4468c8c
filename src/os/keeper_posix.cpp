// Linux backend of os/keeper.h. Everything after the fork is async-signal-safe: raw system calls
// and plain loops over buffers prepared in advance, no allocation, no locks.
#ifdef __linux__
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>

#include "os/keeper.h"

namespace tarvel::os {
namespace {

// Messages on the report pipe, two ints each (atomic on a pipe): the program's pid, or the
// errno of what failed.
enum : int { kReportPid = 1, kReportErrno = 2 };

void report(int fd, int tag, int value) {
  const int message[2] = {tag, value};
  (void)!::write(fd, message, sizeof message);
}

volatile sig_atomic_t ending_signal = 0;
void on_ending_signal(int sig) { ending_signal = sig; }

// Default dispositions and an empty mask, as a freshly started program expects.
void reset_signals() {
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &fallback, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

bool all_digits(const char* s) {
  if (*s == '\0') return false;
  for (; *s; ++s) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}

long parse_number(const char* s) {
  long n = 0;
  for (; *s >= '0' && *s <= '9'; ++s) n = n * 10 + (*s - '0');
  return n;
}

// The parent of /proc entry `name`, or -1 once it is gone.
pid_t parent_of(const char* name) {
  char path[64];
  char* p = path;
  for (const char* s = "/proc/"; *s;) *p++ = *s++;
  for (const char* s = name; *s && p < path + 48;) *p++ = *s++;
  for (const char* s = "/stat"; *s;) *p++ = *s++;
  *p = '\0';
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[512];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return -1;
  text[n] = '\0';
  // "pid (comm) state ppid ...": comm may hold anything, so count from its last ')'.
  const char* close = nullptr;
  for (ssize_t i = 0; i < n; ++i) {
    if (text[i] == ')') close = text + i;
  }
  if (!close || close + 4 >= text + n) return -1;
  return static_cast<pid_t>(parse_number(close + 4));  // past ") S "
}

struct DirEntry64 {
  uint64_t ino;
  int64_t off;
  unsigned short reclen;
  unsigned char type;
  char name[];
};

// Sends SIGKILL to every process whose parent is the keeper.
void kill_children() {
  const pid_t self = ::getpid();
  const int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  alignas(8) static char entries[8192];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, dir, entries, sizeof entries);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const DirEntry64*>(entries + at);
      at += entry->reclen;
      if (all_digits(entry->name) && parent_of(entry->name) == self) {
        ::kill(static_cast<pid_t>(parse_number(entry->name)), SIGKILL);
      }
    }
  }
  ::close(dir);
}

// Kills what is left under the keeper, round after round: the children of a killed process
// come to the keeper and go in the next round. Returns when the keeper has no child left.
void end_tree() {
  for (;;) {
    kill_children();
    int r;
    while ((r = ::waitpid(-1, nullptr, WNOHANG)) > 0) {
    }
    if (r < 0 && errno == ECHILD) return;
    const timespec pause{0, 1'000'000};
    ::nanosleep(&pause, nullptr);
  }
}

[[noreturn]] void die_by(int sig) {
  ::signal(sig, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::kill(::getpid(), sig);
  ::_exit(128 + sig);  // a signal whose default is to carry on
}

void close_others(int keep) {
  const auto close_range = [](unsigned first, unsigned last) {
    if (first > last) return;
    if (::syscall(SYS_close_range, first, last, 0) == 0) return;
    for (unsigned fd = first; fd <= last && fd < 65536; ++fd) ::close(static_cast<int>(fd));
  };
  close_range(3, static_cast<unsigned>(keep) - 1);
  close_range(static_cast<unsigned>(keep) + 1, UINT_MAX);
}

[[noreturn]] void keep(const KeptLaunch& launch, int report_fd) {
  reset_signals();
  if (launch.own_process_group) ::setpgid(0, 0);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  for (int target = 0; target < 3; ++target) {
    int fd = launch.stdio[target];
    if (fd == KeptLaunch::kInherit) continue;
    if (fd == KeptLaunch::kNull) fd = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
    if (fd < 0 || (fd == target ? ::fcntl(fd, F_SETFD, 0) : ::dup2(fd, target)) < 0) {
      report(report_fd, kReportErrno, errno);
      ::_exit(127);
    }
  }
  if (launch.cwd && ::chdir(launch.cwd) != 0) {
    report(report_fd, kReportErrno, errno);
    ::_exit(127);
  }
  close_others(report_fd);  // the report pipe is close-on-exec: the program never sees it

  struct sigaction ending {};
  ending.sa_handler = on_ending_signal;  // no SA_RESTART: a waitpid() below returns
  sigemptyset(&ending.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &ending, nullptr);

  const pid_t program = ::fork();
  if (program == 0) {
    reset_signals();
    ::execve(launch.path, launch.argv, launch.envp);
    report(report_fd, kReportErrno, errno);
    ::_exit(127);
  }
  if (program < 0) {
    report(report_fd, kReportErrno, errno);
    ::_exit(127);
  }
  report(report_fd, kReportPid, program);
  ::close(report_fd);
  // The keeper's own streams must not keep the program's pipes open.
  if (const int null = ::open("/dev/null", O_RDWR); null >= 0) {
    for (int target = 0; target < 3; ++target) ::dup2(null, target);
    if (null > 2) ::close(null);
  }

  int status = 0;
  while (!ending_signal) {
    int st = 0;
    const pid_t ended = ::waitpid(-1, &st, 0);
    if (ended == program) {
      status = st;
      break;
    }
    if (ended < 0 && errno == ECHILD) break;
  }
  end_tree();
  if (ending_signal) die_by(ending_signal);
  if (WIFSIGNALED(status)) die_by(WTERMSIG(status));
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 127);
}

}  // namespace

std::expected<Kept, int> launch_kept(const KeptLaunch& launch) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  // Above the three standard descriptors, which the keeper replaces.
  for (int& fd : fds) {
    if (fd > 2) continue;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    fd = moved;
  }
  if (fds[0] < 0 || fds[1] < 0) {
    const int error = errno;
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
    return std::unexpected(error);
  }

  const pid_t keeper = ::fork();
  if (keeper == 0) {
    ::close(fds[0]);
    keep(launch, fds[1]);
  }
  const int fork_error = errno;
  ::close(fds[1]);
  if (keeper < 0) {
    ::close(fds[0]);
    return std::unexpected(fork_error);
  }

  // Until end of file: the keeper closes its end once the program runs, the program's copy
  // closes as it execs (or dies).
  pid_t program = -1;
  int error = 0;
  int message[2];
  size_t have = 0;
  for (;;) {
    const ssize_t n = ::read(fds[0], reinterpret_cast<char*>(message) + have, sizeof message - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<size_t>(n);
    if (have < sizeof message) continue;
    have = 0;
    if (message[0] == kReportPid) program = message[1];
    if (message[0] == kReportErrno) error = message[1];
  }
  ::close(fds[0]);
  if (error != 0 || program <= 0) {
    while (::waitpid(keeper, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(error != 0 ? error : ECHILD);
  }
  return Kept{keeper, program};
}

}  // namespace tarvel::os
#endif
