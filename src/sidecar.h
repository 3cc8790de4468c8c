#pragma once
// The runner supervisor: the one owner of the runner process. It starts the runner, relays its
// standard output to the page as `runner://event`, logs its standard error, reports its state as
// `runner://status`, restarts it once after an exit nobody asked for, stops it with its whole
// process tree, and writes control lines to its standard input.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "control_lines.h"
#include "git.h"
#include "os/env.h"
#include "os/process.h"
#include "os/process_tree.h"
#include "os/strays.h"
#include "shell/commands.h"

namespace shell {
class App;
}

namespace tarvel {

inline constexpr const char* kRunnerEvent = "runner://event";
inline constexpr const char* kRunnerStatusEvent = "runner://status";

inline constexpr const char* kRunnerScriptMissing =
    "The bundled runner is missing from this build (runner/client/cli.js).";
inline constexpr const char* kNoJsRuntime =
    "No JavaScript runtime available. Tarvel ships one, so this usually means the app bundle is incomplete — "
    "reinstall Tarvel. (Installing Node.js 18+ also works.)";
inline constexpr const char* kRestartingMessage = "runner exited unexpectedly; restarting";
// The status message of a restart put off after `exits` quick exits in a row:
// "runner exited unexpectedly 4 times in a row right after starting; restarting in 2.4 s".
std::string backoff_message(int exits, std::chrono::milliseconds delay);
inline constexpr const char* kNotRunning = "runner is not running";
inline constexpr const char* kStdinUnavailable = "runner stdin unavailable";
inline constexpr const char* kWriteTimedOut = "write control: timed out";
inline constexpr const char* kQuitting = "the program is quitting";

struct RunnerStatus {
  std::string state;  // "starting", "running", "exited" or "error"
  std::optional<uint32_t> pid;
  std::optional<int32_t> code;
  std::optional<std::string> message;

  // The fields that are present, as JSON text with the keys in the order state, pid, code, message.
  std::string to_json_text() const;
  bool operator==(const RunnerStatus&) const = default;
};

// ---- the supervisor

// Must be held in a std::shared_ptr: the runner's threads keep it alive.
class Supervisor : public std::enable_shared_from_this<Supervisor> {
 public:
  struct Options {
    // The program's environment, read at every start.
    std::function<os::Env()> environment;
    // The settings file's content (an empty object when it cannot be read). Required.
    std::function<shell::Json()> settings;
    // Where the application's files are. Required.
    std::function<git::Places(const shell::App&)> places;
    // The git probe (default: the one of this process).
    git::GitProbe* git_probe = nullptr;
    // How often the exit watcher looks, where it has to: where the system offers no wait on the
    // runner's end, and where no keeper holds the runner's tree, which is then observed.
    std::chrono::milliseconds poll{300};
    std::chrono::milliseconds restart_delay{1200};  // from an unexpected exit to the restart
    // A runner that exits sooner than `quick_exit` after it started counts as a quick exit.
    // After `quick_exits` of them in a row the restart delay doubles with each further one, up
    // to `max_restart_delay`; a runner that lived longer puts the count back to nothing.
    std::chrono::milliseconds quick_exit{10000};
    int quick_exits = 3;
    std::chrono::milliseconds max_restart_delay{300000};
    std::chrono::milliseconds write_timeout{5000};  // a control line the runner does not take
  };

  explicit Supervisor(Options options);
  ~Supervisor();

  // Starts the runner unless it runs. Every failure is emitted as an "error" status and
  // returned as the same text.
  std::expected<void, std::string> start(shell::App& app);
  // No more restarts; the runner's whole process tree is killed and the runner waited for.
  // Emits nothing itself (the exit watcher reports the exit). Never fails.
  void stop();
  // Kills the runner's process tree by force, without touching the flags.
  void kill_process_tree();
  // Records `status` as the last one and emits it as `runner://status`.
  void emit_status(shell::App& app, RunnerStatus status);
  // The runner keeps running but will not be restarted when it exits.
  void suspend_restart();
  // Wants the runner up again: restarts are back on when it runs, else it is started.
  void resume_restart(shell::App& app);

  bool running() const { return running_.load(); }
  bool restart_wanted() const { return restart_wanted_.load(); }
  std::optional<RunnerStatus> last_status() const;

  // Writes one control line to the runner's standard input.
  std::expected<void, std::string> write_control(std::string_view line);
  // Checks and writes a native-session request.
  std::expected<void, std::string> native_sessions_request(const shell::Json& request);
  // Writes the cancel line for `job_id` (errors ignored), then kills the runner's process tree;
  // the exit watcher restarts the runner.
  std::expected<void, std::string> kill_job(std::string_view job_id);

  // Waits until every thread of every runner this supervisor started has ended; false when
  // `limit` passed first.
  bool wait_for_threads(std::chrono::milliseconds limit);

  // The program is ending: the runner is stopped for good (every later start is refused), and
  // every thread the supervisor started has ended when this returns, unless `limit` passed first
  // (false then).
  bool shutdown(std::chrono::milliseconds limit = std::chrono::seconds(5));

 private:
  struct RunnerProcess {
    uint64_t generation;
    os::Child process;
    std::chrono::steady_clock::time_point started;
    // No keeper holds its tree: the watcher records the tree as it grows, so that the orphans
    // that come to the program are known when it is killed.
    bool observe_tree;
  };
  struct StdinEnd {
    uint64_t generation;
    os::Fd fd;
    std::string unsent;  // the rest of a line a timed-out write left half written
  };

  std::expected<void, std::string> start_locked(shell::App& app);
  std::expected<void, std::string> fail(shell::App& app, std::string text);
  void launch(const char* name, std::function<void()> body);
  void read_stdout(shell::App& app, os::Fd fd);
  void read_stderr(os::Fd fd);
  void watch_exit(shell::App& app, uint64_t generation);

  Options options_;
  std::atomic<bool> restart_wanted_{false};
  std::atomic<bool> running_{false};

  // The three slots, each under its own lock; no code path holds two of these at once.
  std::mutex child_lock_;
  std::optional<RunnerProcess> child_;
  os::ProcessTree tree_;  // the runner's descendants; guarded by child_lock_
  std::timed_mutex stdin_lock_;
  std::optional<StdinEnd> stdin_;
  std::atomic<bool> stdin_stalled_{false};  // the last write to the runner's input timed out
  mutable std::mutex status_lock_;
  std::optional<RunnerStatus> last_status_;

  // Serialises start, stop and an exit watcher's hand-over, so two starts never race and a
  // watcher never reports or takes over a newer runner. Taken before any slot lock.
  std::mutex lifecycle_;
  bool closed_ = false;                  // shutdown() has begun; guarded by lifecycle_
  int quick_exits_ = 0;                  // quick exits in a row; guarded by lifecycle_
  std::atomic<uint64_t> generation_{0};  // of the newest runner started
  // Wakes a watcher waiting out the restart delay when the runner is stopped or started anew.
  std::mutex delay_lock_;
  std::condition_variable delay_over_;
  void wake_watchers();

  std::mutex threads_lock_;
  std::condition_variable threads_done_;
  int threads_ = 0;

  // Reaps the other orphans that come to the program once it is a subreaper.
  os::StrayReaper strays_;
};

}  // namespace tarvel
