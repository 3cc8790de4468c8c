// POSIX backend of os/process.h.
#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "os/path_list.h"
#include "os/process.h"

namespace tarvel::os {
namespace {

using Clock = std::chrono::steady_clock;

std::mutex& registry_lock() {
  static std::mutex lock;
  return lock;
}
std::set<pid_t>& registry() {
  static std::set<pid_t> pids;
  return pids;
}
void register_child(pid_t pid) {
  std::lock_guard guard(registry_lock());
  registry().insert(pid);
}
void forget_child(pid_t pid) {
  std::lock_guard guard(registry_lock());
  registry().erase(pid);
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A bare name is looked up on the child's own PATH, as the child would see it.
std::expected<std::string, std::string> resolve_program(const Command& command) {
  if (command.program.empty()) return std::unexpected(error_text(ENOENT));
  if (command.program.find('/') != std::string::npos) return command.program;
  const auto path = env_get(command.env, "PATH");
  for (const auto& folder : split_path_list(path.value_or(""), PathRules::Posix)) {
    std::string candidate = join_folder(folder, command.program, PathRules::Posix);
    if (is_executable_file(candidate)) return candidate;
  }
  return std::unexpected(error_text(ENOENT));
}

struct PipePair {
  Fd read, write;
};

std::expected<PipePair, std::string> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(error_text(errno));
  return PipePair{Fd(fds[0]), Fd(fds[1])};
}

// RAII for the two posix_spawn records.
struct SpawnRecords {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnRecords() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnRecords() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
};

// A copy of `fd` numbered `lowest` or above (close-on-exec), so that the dup2s of a spawn that
// put descriptors at 3 and 4 cannot overwrite one another's source.
std::expected<Fd, int> numbered_from(Fd fd, int lowest) {
  if (fd.get() >= lowest) return fd;
  const int copy = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, lowest);
  if (copy < 0) return std::unexpected(errno);
  return Fd(copy);
}

struct Kept {
  pid_t keeper = -1;
  pid_t program = -1;
  Fd lifeline;  // the write end; the keeper holds the read end
};

// Starts `program` under the keeper at `keeper`, which reports the program's pid, or the errno of
// a failed start, on its descriptor 3 (two ints each) and closes it once the program runs. Its
// descriptor 4 is the read end of the lifeline: nobody writes to it, and when the program
// holding the write end ends, however it ends, the keeper sees the end of it and ends the tree.
std::expected<Kept, int> spawn_kept(const std::string& keeper, const std::string& program, SpawnRecords& records,
                                    const std::vector<char*>& argv, const std::vector<char*>& envp) {
  constexpr int kReportPid = 1, kReportErrno = 2;  // as in the keeper
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  Fd report_read(fds[0]);
  auto report_write = numbered_from(Fd(fds[1]), 5);
  if (!report_write) return std::unexpected(report_write.error());
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  auto lifeline_read = numbered_from(Fd(fds[0]), 5);
  Fd lifeline_write(fds[1]);
  if (!lifeline_read) return std::unexpected(lifeline_read.error());
  posix_spawn_file_actions_adddup2(&records.actions, report_write->get(), 3);
  posix_spawn_file_actions_adddup2(&records.actions, lifeline_read->get(), 4);
  posix_spawn_file_actions_addclosefrom_np(&records.actions, 5);

  std::vector<char*> keeper_argv{const_cast<char*>(keeper.c_str()), const_cast<char*>(program.c_str())};
  keeper_argv.insert(keeper_argv.end(), argv.begin(), argv.end());  // ends with its null
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, keeper.c_str(), &records.actions, &records.attributes, keeper_argv.data(),
                               envp.data());
  if (rc != 0) return std::unexpected(rc);
  report_write->reset();
  lifeline_read->reset();

  // Until end of file: the keeper closes its end once the program runs, the program's copy
  // closes as it execs (or dies).
  pid_t started = -1;
  int error = 0;
  int message[2];
  size_t have = 0;
  for (;;) {
    const ssize_t n = ::read(report_read.get(), reinterpret_cast<char*>(message) + have, sizeof message - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<size_t>(n);
    if (have < sizeof message) continue;
    have = 0;
    if (message[0] == kReportPid) started = message[1];
    if (message[0] == kReportErrno) error = message[1];
  }
  if (error != 0 || started <= 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(error != 0 ? error : ECHILD);
  }
  return Kept{pid, started, std::move(lifeline_write)};
}

}  // namespace

std::string error_text(int error) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not be in `buffer`.
  return ::strerror_r(error, buffer, sizeof buffer);
}

std::expected<void, std::string> check_runnable(const std::string& path) {
  if (::access(path.c_str(), X_OK) != 0) return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

bool tree_needs_keeper() { return true; }

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Child::Child(Child&& other) noexcept
    : pid_(other.pid_), reaped_(other.reaped_), state_(other.state_), lifeline_(std::move(other.lifeline_)) {
  other.pid_ = -1;
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0 && !reaped_) forget_child(pid_);
    pid_ = other.pid_;
    reaped_ = other.reaped_;
    state_ = other.state_;
    lifeline_ = std::move(other.lifeline_);
    other.pid_ = -1;
  }
  return *this;
}

Child::~Child() {
  if (pid_ > 0 && !reaped_) forget_child(pid_);
}

std::expected<ExitState, std::string> Child::wait_with(int flags) {
  if (reaped_) return state_;
  if (pid_ <= 0) return std::unexpected(error_text(ECHILD));
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, flags);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(error_text(errno));
  if (r == 0) return ExitState{};
  reaped_ = true;
  forget_child(pid_);
  state_.exited = true;
  if (WIFEXITED(status)) state_.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) state_.signal = WTERMSIG(status);
  return state_;
}

std::string describe_exit(const ExitState& state) {
  if (state.code) return "exit code " + std::to_string(*state.code);
  if (state.signal) {
    const char* name = ::sigabbrev_np(*state.signal);
    return "signal " + std::to_string(*state.signal) + (name ? std::string(" (SIG") + name + ")" : std::string());
  }
  return "an unknown status";
}

std::expected<ExitState, std::string> Child::try_wait() { return wait_with(WNOHANG); }

ExitWait::ExitWait(ExitWait&& other) noexcept = default;
ExitWait& ExitWait::operator=(ExitWait&& other) noexcept = default;
ExitWait::~ExitWait() = default;

ExitWait::operator bool() const { return static_cast<bool>(pidfd_); }

bool ExitWait::wait(std::optional<std::chrono::milliseconds> limit) {
  if (!pidfd_) return false;
  // A pidfd is readable once the process has ended, and stays so after it is reaped.
  const auto deadline = limit ? Clock::now() + *limit : Clock::time_point::max();
  for (;;) {
    int wait_ms = -1;
    if (limit) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      wait_ms = static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
    }
    pollfd p{pidfd_.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, wait_ms);
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
}

ExitWait Child::exit_wait() const {
  ExitWait wait;
  // Only while unreaped: until then the pid cannot pass to another process.
  if (pid_ > 0 && !reaped_) wait.pidfd_ = Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  return wait;
}

void Child::kill() {
  if (pid_ > 0 && !reaped_) ::kill(pid_, SIGKILL);
}
std::expected<ExitState, std::string> Child::wait() { return wait_with(0); }

bool is_spawned_child(pid_t pid) {
  std::lock_guard guard(registry_lock());
  return registry().contains(pid);
}

std::expected<Spawned, std::string> spawn(const Command& command) {
  const auto program = resolve_program(command);
  if (!program) return std::unexpected(program.error());

  std::vector<std::string> argv_text;
  argv_text.reserve(command.args.size() + 1);
  argv_text.push_back(command.program);
  for (const auto& a : command.args) argv_text.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_text;
  env_text.reserve(command.env.size());
  for (const auto& [name, value] : command.env) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  SpawnRecords records;
  Spawned spawned;
  std::array<Fd, 3> child_ends;  // closed in the parent once the child has them
  const Stdio modes[3] = {command.in, command.out, command.err};
  for (int target = 0; target < 3; ++target) {
    switch (modes[target]) {
      case Stdio::Inherit:
        break;
      case Stdio::Null:
        posix_spawn_file_actions_addopen(&records.actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case Stdio::Pipe: {
        auto pipe = make_pipe();
        if (!pipe) return std::unexpected(pipe.error());
        if (target == 0) {
          child_ends[0] = std::move(pipe->read);
          spawned.in = std::move(pipe->write);
        } else {
          child_ends[target] = std::move(pipe->write);
          (target == 1 ? spawned.out : spawned.err) = std::move(pipe->read);
        }
        posix_spawn_file_actions_adddup2(&records.actions, child_ends[target].get(), target);
        break;
      }
    }
  }
  // Nothing else of the program's reaches the child, whatever flags its descriptors carry (a
  // keeper gets its report pipe and its lifeline as descriptors 3 and 4).
  if (command.keeper.empty()) posix_spawn_file_actions_addclosefrom_np(&records.actions, 3);
  if (command.cwd) posix_spawn_file_actions_addchdir_np(&records.actions, command.cwd->c_str());

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (command.own_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&records.attributes, 0);
  }
  posix_spawnattr_setflags(&records.attributes, flags);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&records.attributes, &none);
  posix_spawnattr_setsigdefault(&records.attributes, &all);

  if (command.keeper.empty()) {
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program->c_str(), &records.actions, &records.attributes, argv.data(), envp.data());
    if (rc != 0) return std::unexpected(error_text(rc));
    register_child(pid);
    spawned.child = Child(pid);
    spawned.program_pid = pid;
  } else {
    auto kept = spawn_kept(command.keeper, *program, records, argv, envp);
    if (!kept) return std::unexpected(error_text(kept.error()));
    register_child(kept->keeper);
    spawned.child = Child(kept->keeper, std::move(kept->lifeline));
    spawned.program_pid = kept->program;
  }

  // The parent's end of standard input never blocks a writer: write_all() waits with a limit.
  if (spawned.in) ::fcntl(spawned.in.get(), F_SETFL, ::fcntl(spawned.in.get(), F_GETFL) | O_NONBLOCK);
  return spawned;
}

std::expected<Output, std::string> run_captured(Command command, std::chrono::milliseconds timeout) {
  command.in = Stdio::Null;
  command.out = Stdio::Pipe;
  command.err = Stdio::Pipe;
  auto spawned = spawn(command);
  if (!spawned) return std::unexpected(spawned.error());

  Output output;
  const auto deadline = Clock::now() + timeout;
  Fd* streams[2] = {&spawned->out, &spawned->err};
  std::string* sinks[2] = {&output.out, &output.err};
  char buffer[8192];
  while (spawned->out || spawned->err) {
    pollfd fds[2];
    int count = 0;
    int which[2];
    for (int i = 0; i < 2; ++i) {
      if (*streams[i]) {
        fds[count] = {streams[i]->get(), POLLIN, 0};
        which[count++] = i;
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      output.timed_out = true;
      break;
    }
    const int ready = ::poll(fds, count, static_cast<int>(left));
    if (ready < 0 && errno != EINTR) return std::unexpected(error_text(errno));
    for (int k = 0; k < count && ready > 0; ++k) {
      if (!fds[k].revents) continue;
      const ssize_t n = ::read(fds[k].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[which[k]]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        streams[which[k]]->reset();
      }
    }
  }
  if (output.timed_out) {
    const pid_t pid = spawned->child.pid();
    ::kill(command.own_process_group ? -pid : pid, SIGKILL);
  }
  auto state = spawned->child.wait();
  if (!state) return std::unexpected(state.error());
  output.code = state->code;
  return output;
}

bool writable_now(int fd) {
  pollfd p{fd, POLLOUT, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT);
}

std::expected<void, std::string> write_all(int fd, std::string_view bytes, std::chrono::milliseconds timeout,
                                           size_t* written) {
  // A write to a pipe whose reader has gone raises SIGPIPE in the writing thread; keep it blocked
  // here and consume the one this write raised, so the error comes back as EPIPE instead.
  sigset_t pipe_set, previous, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &previous);
  sigpending(&pending);
  const bool already_pending = sigismember(&pending, SIGPIPE) == 1;

  const auto deadline = Clock::now() + timeout;
  int error = 0;
  if (written) *written = 0;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n >= 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      if (written) *written += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        error = ETIMEDOUT;
        break;
      }
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, static_cast<int>(left));
      continue;
    }
    error = errno;
    break;
  }
  if (error == EPIPE && !already_pending) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (error == ETIMEDOUT) return std::unexpected(std::string("timed out"));
  if (error) return std::unexpected(error_text(error));
  return {};
}

void become_child_subreaper() {
#ifdef __linux__
  // Set every time rather than once: a forked copy of the program does not inherit it.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
#endif
}

}  // namespace tarvel::os
#endif
