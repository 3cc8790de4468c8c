#pragma once
// Child processes: starting one with an explicit environment, working folder and standard
// streams, checking and waiting for its end, and writing to it without ever being stopped by it.
//
// Every child is started with default signal dispositions, an empty signal mask and no
// descriptor of the program's other than the three it is given.
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/env.h"

namespace tarvel::os {

enum class Stdio {
  Inherit,  // the program's own stream
  Null,     // the null device
  Pipe,     // a new pipe whose other end the caller gets
};

struct Command {
  // A path, or a bare name looked up on the `PATH` of `env` (not the program's own).
  std::string program;
  std::vector<std::string> args;
  Env env;  // the child's complete environment
  std::optional<std::string> cwd;
  Stdio in = Stdio::Inherit;
  Stdio out = Stdio::Inherit;
  Stdio err = Stdio::Inherit;
  // A process group of its own, so the child's tree can be told apart from the program's.
  bool own_process_group = false;
  // Linux: when set, the path of the keeper program (src/keeper/keeper.cpp) to start the child
  // under, so that no descendant can leave the child's tree, whatever session or group it moves
  // to. The Child is then the keeper.
  std::string keeper;
  // Windows: started without a console window (CREATE_NO_WINDOW). Nothing to do elsewhere.
  bool no_window = true;

  void set_env(std::string name, std::string value) { env[std::move(name)] = std::move(value); }
};

// An owned file descriptor, closed when dropped.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();

 private:
  int fd_ = -1;
};

struct ExitState {
  bool exited = false;
  // The exit status when the child ended by exiting; absent while it runs and when it was
  // ended by a signal.
  std::optional<int> code;
  // The signal that ended it (POSIX); absent otherwise.
  std::optional<int> signal;
};

// How a child ended, for the log: "exit code 3", "signal 9 (SIGKILL)".
std::string describe_exit(const ExitState& state);

// A handle on a child's end that a thread can wait on without holding the Child, which another
// thread may meanwhile reap, move or drop (Linux: a pidfd; Windows: a copy of the process
// handle). It never reaps. An empty one offers no wait: its holder polls try_wait() instead.
class ExitWait {
 public:
  ExitWait() = default;
  ExitWait(ExitWait&& other) noexcept;
  ExitWait& operator=(ExitWait&& other) noexcept;
  ExitWait(const ExitWait&) = delete;
  ExitWait& operator=(const ExitWait&) = delete;
  ~ExitWait();

  explicit operator bool() const;
  // Blocks until the child has ended (true) or `limit` has passed (false); no limit when absent.
  // An empty one returns false at once.
  bool wait(std::optional<std::chrono::milliseconds> limit);

 private:
  friend class Child;
#ifdef _WIN32
  void* handle_ = nullptr;  // HANDLE with SYNCHRONIZE access
#else
  Fd pidfd_;
#endif
};

// A started child. Exactly one of try_wait()/wait() reaps it; a Child dropped before that
// leaves the reaping to someone else (it is never waited for behind the owner's back).
class Child {
 public:
  Child() = default;
  explicit Child(pid_t pid) : pid_(pid) {}
#ifdef _WIN32
  // Takes the process handle and the job object holding the child's tree.
  Child(pid_t pid, void* process, void* job) : pid_(pid), process_(process), job_(job) {}
#else
  // A keeper, with the write end of its lifeline (see spawn()).
  Child(pid_t pid, Fd lifeline) : pid_(pid), lifeline_(std::move(lifeline)) {}
#endif
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  bool reaped() const { return reaped_; }

  // Whether the child has ended, without waiting. An error is the operating system's text.
  std::expected<ExitState, std::string> try_wait();
  // Waits for the end, however long it takes.
  std::expected<ExitState, std::string> wait();
  // Sends SIGKILL to the child alone (not to its descendants); nothing once it is reaped.
  void kill();
  // A wait on its end for another thread; empty once it is reaped, or where the system has none.
  ExitWait exit_wait() const;

 private:
  std::expected<ExitState, std::string> wait_with(int flags);

  pid_t pid_ = -1;
  bool reaped_ = false;
  ExitState state_;
#ifndef _WIN32
  // Held open for as long as this record lives; whichever way the program ends, the system
  // closes it, and the keeper on its other end then ends the tree.
  Fd lifeline_;
#endif
#ifdef _WIN32
  void* process_ = nullptr;  // HANDLE
  void* job_ = nullptr;      // HANDLE of the job object the child and its descendants belong to
#endif
};

struct Spawned {
  Child child;
  pid_t program_pid = -1;  // the program's own process: child's, or the one its keeper started
  Fd in;   // write end of the child's standard input (Stdio::Pipe only); non-blocking
  Fd out;  // read end of its standard output
  Fd err;  // read end of its standard error
};

// Starts `command`. An error is the operating system's text ("No such file or directory").
std::expected<Spawned, std::string> spawn(const Command& command);

// Whether `pid` is a child started by spawn() and not yet reaped through its Child.
bool is_spawned_child(pid_t pid);

struct Output {
  std::optional<int> code;  // as ExitState::code
  std::string out;
  std::string err;
  bool timed_out = false;  // the child was killed at the deadline
};

// Runs `command` with its standard input on the null device and both outputs captured, and
// waits for it. A child still running after `timeout` is killed (with its process group when it
// has its own) and reported with `timed_out`.
std::expected<Output, std::string> run_captured(Command command, std::chrono::milliseconds timeout);

// Writes all of `bytes` to `fd`, retrying interrupted and partial writes. A reader that has gone
// yields the error "Broken pipe" (the program is not signalled); a reader that takes nothing for
// `timeout` yields "timed out". On a blocking descriptor the timeout is not observed. `written`,
// when given, receives how many bytes went out, on failure too.
std::expected<void, std::string> write_all(int fd, std::string_view bytes, std::chrono::milliseconds timeout,
                                           size_t* written = nullptr);

// Whether a write to `fd` would take at least one byte now.
bool writable_now(int fd);

// The operating system's text for an error number.
std::string error_text(int error);

// Makes the program the reaper of orphaned descendants (Linux), so a runner's grandchildren
// stay findable through their parent links and are reaped by the program. Idempotent.
void become_child_subreaper();

// Whether `path` may be run by this user (POSIX: its execute permission); the operating system's
// text when it may not. Windows has no such permission to check.
std::expected<void, std::string> check_runnable(const std::string& path);

// Whether a child's tree holds together only under the keeper (POSIX: any descendant can leave
// its process group and session); false where the system keeps the tree (Windows: job objects).
bool tree_needs_keeper();

// Windows: the arguments of the `taskkill` run that ends a process tree by force. A pure rule,
// kept here so it is tested on every platform.
std::vector<std::string> taskkill_arguments(unsigned pid);

#ifdef _WIN32
// Ends every process of the job object `pid` was started in by spawn(): the child and all its
// descendants, whatever became of the processes between them. False when `pid` is not such a
// child or the job could not be ended.
bool terminate_job_of(pid_t pid);
#endif

}  // namespace tarvel::os
