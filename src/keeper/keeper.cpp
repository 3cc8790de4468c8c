// tarvel-keeper: runs one program as its only child while being a child subreaper, so that
// whatever the program's descendants do (new sessions, new process groups, double forks), an
// orphan among them is adopted here rather than by the application or init. "A descendant of
// the keeper" is then exactly "started under the program", and killing the keeper's tree ends
// all of it. A small program of its own, so that it holds next to no memory for as long as the
// program runs.
//
//   tarvel-keeper PROGRAM ARGV0 [ARG...]
//
// Started by the application's spawn(), never by hand. Descriptor 3 is the report pipe: the
// keeper writes the program's pid to it; the program, if it cannot be started, the errno (two
// ints each). Descriptor 4 is the lifeline: the read end of a pipe whose write end only the
// application holds, so it ends (POLLHUP) when the application does, however it ends: its own
// quit, a lost display, a crash, SIGKILL. The program gets the keeper's environment, working
// folder, standard streams and process group, with default signal dispositions.
//
// The keeper reaps every orphan it adopts. When the program ends, the keeper ends what is left
// of the tree and exits the way the program did (the same code, or the same signal). SIGTERM,
// SIGINT or SIGHUP sent to the keeper, and the end of the lifeline, end the whole tree the same
// way. Without a lifeline (descriptor 4 not open), the keeper looks every second whether its
// parent has changed, which means the one that started it is gone.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kReport = 3;
constexpr int kLifeline = 4;
// Messages on the report pipe; the values are shared with the application's spawn().
enum : int { kReportPid = 1, kReportErrno = 2 };

void report(int tag, int value) {
  const int message[2] = {tag, value};
  (void)!::write(kReport, message, sizeof message);
}

volatile sig_atomic_t ending_signal = 0;
void on_ending_signal(int sig) { ending_signal = sig; }
void on_child(int) {}  // only so that ppoll() returns

constexpr int kEndingSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The parent of process `pid`, or -1 once it is gone.
pid_t parent_of(const char* pid) {
  char path[300];  // a name from /proc is at most 255 bytes
  std::snprintf(path, sizeof path, "/proc/%s/stat", pid);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[512];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return -1;
  text[n] = '\0';
  // "pid (comm) state ppid ...": comm may hold anything, so count from its last ')'.
  const char* close = std::strrchr(text, ')');
  if (!close || close + 4 >= text + n) return -1;
  return static_cast<pid_t>(std::atol(close + 4));  // past ") S "
}

// Sends SIGKILL to every process whose parent is the keeper.
void kill_children() {
  const pid_t self = ::getpid();
  DIR* proc = ::opendir("/proc");
  if (!proc) return;
  while (const dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    if (parent_of(entry->d_name) == self) ::kill(static_cast<pid_t>(std::atol(entry->d_name)), SIGKILL);
  }
  ::closedir(proc);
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: tarvel-keeper PROGRAM ARGV0 [ARG...]\n", stderr);
    return 127;
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  const pid_t parent = ::getppid();
  const bool lifeline = ::fcntl(kLifeline, F_GETFD) >= 0;
  if (lifeline) ::fcntl(kLifeline, F_SETFD, FD_CLOEXEC);  // the program has no use for it

  // The signals that wake the keeper are blocked except while it waits in ppoll(), so none can
  // come between a look at the tree and the wait.
  sigset_t wakers, waiting;
  sigemptyset(&wakers);
  sigaddset(&wakers, SIGCHLD);
  for (int sig : kEndingSignals) sigaddset(&wakers, sig);
  ::sigprocmask(SIG_BLOCK, &wakers, &waiting);
  sigdelset(&waiting, SIGCHLD);
  for (int sig : kEndingSignals) sigdelset(&waiting, sig);
  struct sigaction ending {};
  ending.sa_handler = on_ending_signal;
  sigemptyset(&ending.sa_mask);
  for (int sig : kEndingSignals) ::sigaction(sig, &ending, nullptr);
  struct sigaction child {};
  child.sa_handler = on_child;
  sigemptyset(&child.sa_mask);
  ::sigaction(SIGCHLD, &child, nullptr);

  const pid_t program = ::fork();
  if (program == 0) {
    for (int sig : kEndingSignals) ::signal(sig, SIG_DFL);
    ::signal(SIGCHLD, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::fcntl(kReport, F_SETFD, FD_CLOEXEC);
    ::execv(argv[1], argv + 2);
    report(kReportErrno, errno);
    ::_exit(127);
  }
  if (program < 0) {
    report(kReportErrno, errno);
    return 127;
  }
  report(kReportPid, program);
  ::close(kReport);
  // The keeper's own streams must not keep the program's pipes open.
  if (const int null = ::open("/dev/null", O_RDWR); null >= 0) {
    for (int target = 0; target < 3; ++target) ::dup2(null, target);
    if (null > 2) ::close(null);
  }

  int status = 0;
  bool orphaned = false;
  for (;;) {
    bool program_ended = false;
    int st = 0, r;
    while ((r = ::waitpid(-1, &st, WNOHANG)) > 0) {
      if (r == program) status = st, program_ended = true;
    }
    if (program_ended || (r < 0 && errno == ECHILD) || ending_signal) break;
    pollfd line{kLifeline, POLLIN, 0};
    const timespec second{1, 0};
    const int ready = ::ppoll(lifeline ? &line : nullptr, lifeline ? 1 : 0, lifeline ? nullptr : &second, &waiting);
    if ((ready > 0 && line.revents != 0) || (!lifeline && ::getppid() != parent)) {
      orphaned = true;
      break;
    }
  }
  end_tree();
  if (orphaned) die_by(SIGHUP);
  if (ending_signal) die_by(ending_signal);
  if (WIFSIGNALED(status)) die_by(WTERMSIG(status));
  return WIFEXITED(status) ? WEXITSTATUS(status) : 127;
}
