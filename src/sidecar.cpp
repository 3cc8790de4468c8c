#include "sidecar.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "os/line_reader.h"
#include "os/thread.h"
#include "runner_event.h"
#include "shell/log.h"
#include "shell/shell.h"

namespace tarvel {
namespace {

constexpr const char* kTarget = "tarvel_desktop_lib::sidecar";
// A runner line longer than this is skipped (and counted) rather than held in memory.
constexpr size_t kMaxLineBytes = 64u << 20;
// kill_job writes its cancel line to a runner about to be killed; it waits no longer than this.
constexpr auto kCancelWriteTimeout = std::chrono::milliseconds(1000);

RunnerStatus status(std::string state) { return RunnerStatus{std::move(state), {}, {}, {}}; }

RunnerStatus error_status(std::string message) { return RunnerStatus{"error", {}, {}, std::move(message)}; }

}  // namespace

// ---------------------------------------------------------------- status

std::string RunnerStatus::to_json_text() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["state"] = state;
  if (pid) j["pid"] = *pid;
  if (code) j["code"] = *code;
  if (message) j["message"] = *message;
  return j.dump();
}

// ---------------------------------------------------------------- supervisor

Supervisor::Supervisor(Options options) : options_(std::move(options)) {
  if (!options_.environment) options_.environment = os::current_env;
  if (!options_.git_probe) options_.git_probe = &git::GitProbe::process();
}

Supervisor::~Supervisor() = default;

std::optional<RunnerStatus> Supervisor::last_status() const {
  std::lock_guard guard(status_lock_);
  return last_status_;
}

void Supervisor::emit_status(shell::App& app, RunnerStatus s) {
  // Recorded and queued under one lock, so the last status is always the last one emitted.
  std::lock_guard guard(status_lock_);
  last_status_ = s;
  try {
    app.emit_json(kRunnerStatusEvent, s.to_json_text());  // keys in the order state, pid, code, message
  } catch (const std::exception& e) {
    shell::log::debug(kTarget, "emitting the runner status failed: {}", e.what());
  }
}

std::expected<void, std::string> Supervisor::fail(shell::App& app, std::string text) {
  emit_status(app, error_status(text));
  return std::unexpected(std::move(text));
}

std::expected<void, std::string> Supervisor::start(shell::App& app) {
  os::become_child_subreaper();
  strays_.start();
  std::lock_guard life(lifecycle_);
  return start_locked(app);
}

std::expected<void, std::string> Supervisor::start_locked(shell::App& app) {
  // Nobody is left to report to, and a runner started now would outlive the program.
  if (closed_) return std::unexpected(std::string(kQuitting));
  if (running_) {
    emit_status(app, status("running"));
    return {};
  }
  const git::Places places = options_.places(app);
  const os::Env env = options_.environment();
  const auto script = git::find_runner_script(places);
  if (!script) return fail(app, kRunnerScriptMissing);
  if (!git::find_js_runtime(places, env)) return fail(app, kNoJsRuntime);
  emit_status(app, status("starting"));

  os::Command command = git::runtime_command(places, env);
  command.args = {*script, "start"};
  command.set_env("TARVEL_JSON_EVENTS", "1");
  command.in = command.out = command.err = os::Stdio::Pipe;
  command.own_process_group = true;
  // Under the keeper, nothing the runner starts can slip out of its tree (a new session, a
  // double fork) and outlive a stop or a killed job. Without it (an incomplete installation)
  // the runner still starts; only the orphans the tree has been seen with are found then.
  // Windows needs none: the runner's job object holds its whole tree.
  if (os::tree_needs_keeper()) {
    if (auto keeper = git::find_keeper(places)) {
      command.keeper = *keeper;
    } else {
      shell::log::warn(kTarget, "{}: the runner starts without it", keeper.error());
    }
  }
  command.no_window = true;
  git::apply_git_environment(places, command, *options_.git_probe);

  shell::Json stored;
  try {
    stored = options_.settings();
  } catch (const std::exception& e) {
    shell::log::debug(kTarget, "reading the settings failed: {}", e.what());
  }
  if (stored.is_object()) {
    if (auto it = stored.find("workDir"); it != stored.end() && it->is_string()) {
      const auto& folder = it->get_ref<const std::string&>();
      if (os::valid_utf8(folder) && !os::trim_white_space(folder).empty()) command.set_env("TARVEL_WORK_DIR", folder);
    }
    if (auto it = stored.find("keepWorkDir"); it != stored.end() && it->is_boolean() && it->get<bool>()) {
      command.set_env("TARVEL_KEEP_WORKDIR", "1");
    }
  }
  command.cwd = os::home_or(env, os::current_folder());

  auto spawned = os::spawn(command);
  if (!spawned) return fail(app, "Couldn't start the runner: " + spawned.error());

  const pid_t pid = spawned->child.pid();  // its keeper's: the head of its tree and of its group
  const uint64_t generation = ++generation_;
  restart_wanted_ = true;
  running_ = true;
  {
    std::lock_guard guard(stdin_lock_);
    stdin_ = StdinEnd{generation, std::move(spawned->in), {}};
    stdin_stalled_ = false;
  }
  std::optional<os::Child> stray;
  {
    std::lock_guard guard(child_lock_);
    if (child_) stray = std::move(child_->process);
    const bool observe_tree = os::tree_needs_keeper() && command.keeper.empty();
    child_ = RunnerProcess{generation, std::move(spawned->child), std::chrono::steady_clock::now(), observe_tree};
    tree_.track_group(pid);
  }
  if (stray) {
    // Not reachable while the slots are kept as they are; never leave a process unwaited.
    stray->kill();
    (void)stray->wait();
  }
  emit_status(app, RunnerStatus{"running", static_cast<uint32_t>(spawned->program_pid), {}, {}});
  wake_watchers();

  launch("runner-stdout",
         [this, &app, fd = std::make_shared<os::Fd>(std::move(spawned->out))] { read_stdout(app, std::move(*fd)); });
  launch("runner-stderr", [this, fd = std::make_shared<os::Fd>(std::move(spawned->err))] { read_stderr(std::move(*fd)); });
  launch("runner-watcher", [this, &app, generation] { watch_exit(app, generation); });
  return {};
}

void Supervisor::launch(const char* name, std::function<void()> body) {
  auto self = shared_from_this();
  {
    std::lock_guard guard(threads_lock_);
    ++threads_;
  }
  auto finished = [self] {
    std::lock_guard guard(self->threads_lock_);
    if (--self->threads_ == 0) self->threads_done_.notify_all();
  };
  try {
    std::thread([self, name, body = std::move(body), finished] {
      os::name_this_thread(name);  // shows in /proc and debuggers
      try {
        body();
      } catch (const std::exception& e) {
        shell::log::error(kTarget, "runner thread failed: {}", e.what());
      } catch (...) {
        shell::log::error(kTarget, "runner thread failed");
      }
      finished();
    }).detach();
  } catch (const std::exception& e) {
    shell::log::error(kTarget, "couldn't start a runner thread: {}", e.what());
    finished();
  }
}

bool Supervisor::wait_for_threads(std::chrono::milliseconds limit) {
  std::unique_lock guard(threads_lock_);
  return threads_done_.wait_for(guard, limit, [this] { return threads_ == 0; });
}

bool Supervisor::shutdown(std::chrono::milliseconds limit) {
  {
    std::lock_guard life(lifecycle_);
    closed_ = true;
  }
  stop();  // the readers reach the end of their pipes once the whole tree is gone
  strays_.stop();
  if (wait_for_threads(limit)) return true;
  shell::log::warn(kTarget, "the runner's threads did not end within {} ms", limit.count());
  return false;
}

void Supervisor::read_stdout(shell::App& app, os::Fd fd) {
  os::LineReader reader(fd.get(), kMaxLineBytes);
  while (const auto line = reader.next()) {
    if (line->too_long) {
      shell::log::warn(kTarget, "runner stdout line of {} bytes skipped: longer than {} bytes", line->length,
                       kMaxLineBytes);
      continue;
    }
    auto value = runner_event(line->text);
    if (!value) {
      // Skipped, not fatal: a reader that stopped here would leave the runner blocked on a full pipe.
      if (!value.error().empty()) shell::log::debug(kTarget, "{}", value.error());
      continue;
    }
    try {
      app.emit(kRunnerEvent, *value);
    } catch (const std::exception& e) {
      shell::log::debug(kTarget, "emitting a runner event failed: {}", e.what());
    }
  }
}

void Supervisor::read_stderr(os::Fd fd) {
  os::LineReader reader(fd.get(), kMaxLineBytes);
  while (const auto line = reader.next()) {
    if (line->too_long) {
      shell::log::warn(kTarget, "runner stderr line of {} bytes skipped: longer than {} bytes", line->length,
                       kMaxLineBytes);
      continue;
    }
    if (!os::valid_utf8(line->text)) {
      shell::log::debug(kTarget, "runner stderr line is not valid UTF-8, skipped: {}", os::show_bytes(line->text));
      continue;
    }
    if (os::trim_white_space(line->text).empty()) continue;
    shell::log::warn(kTarget, "[runner stderr] {}", line->text);
  }
}

std::string backoff_message(int exits, std::chrono::milliseconds delay) {
  return fmt::format("runner exited unexpectedly {} times in a row right after starting; restarting in {:g} s", exits,
                     std::chrono::duration<double>(delay).count());
}

void Supervisor::watch_exit(shell::App& app, uint64_t generation) {
  std::optional<os::ExitState> ended;  // absent when its state could not be read
  std::chrono::steady_clock::duration lived{};
  os::ExitWait exit;
  bool observe_tree = true;
  bool taken_by_stop = false;
  {
    std::lock_guard guard(child_lock_);
    if (child_ && child_->generation == generation) {
      exit = child_->process.exit_wait();
      observe_tree = child_->observe_tree;
    }
  }
  for (;;) {
    // Asleep until the runner ends, or stop() ends it; awake every poll only to observe a tree.
    bool signalled = false;
    if (exit) {
      signalled = exit.wait(observe_tree ? std::optional(options_.poll) : std::nullopt);
    } else {
      std::this_thread::sleep_for(options_.poll);
    }
    std::lock_guard guard(child_lock_);
    // Gone from the slot, or replaced: stop() took it.
    if (!child_ || child_->generation != generation) {
      taken_by_stop = true;
      break;
    }
    const auto state = child_->process.try_wait();
    if (!state || state->exited) {
      if (state) ended = *state;
      lived = std::chrono::steady_clock::now() - child_->started;
      child_.reset();
      break;
    }
    // Signalled and yet not ended: polled from here on rather than woken at once again and again.
    if (signalled) exit = {};
    if (observe_tree) tree_.observe(child_->process.pid());
  }
  exit = {};  // nothing of the runner is held through the restart delay
  if (taken_by_stop) {
    // Woken by the end stop() caused, at once: a start that follows it straight away (a restart)
    // is given the poll this watcher would have slept, so that the old runner's exit is not
    // reported over the new one's start.
    std::unique_lock guard(delay_lock_);
    delay_over_.wait_for(guard, options_.poll, [&] { return generation_ != generation; });
  }

  const std::optional<int> code = ended ? ended->code : std::nullopt;
  std::unique_lock life(lifecycle_);
  // A newer runner has been started since: it is not this watcher's to report or take over.
  if (generation_ != generation) return;
  running_ = false;
  {
    std::lock_guard guard(stdin_lock_);
    if (stdin_ && stdin_->generation == generation) stdin_.reset();
  }
  if (!restart_wanted_) {
    emit_status(app, RunnerStatus{"exited", {}, code, {}});
    return;
  }
  // A runner that dies at once, again and again, is restarted less and less often.
  quick_exits_ = lived < options_.quick_exit ? quick_exits_ + 1 : 0;
  auto delay = options_.restart_delay;
  for (int n = options_.quick_exits; n < quick_exits_ && delay < options_.max_restart_delay; ++n) {
    delay = std::min(delay * 2, options_.max_restart_delay);
  }
  const std::string message =
      delay > options_.restart_delay ? backoff_message(quick_exits_, delay) : std::string(kRestartingMessage);
  emit_status(app, RunnerStatus{"exited", {}, code, message});
  shell::log::warn(kTarget, "runner exited unexpectedly ({}) after {:.1f} s; restarting in {:g} s",
                   ended ? os::describe_exit(*ended) : "its status could not be read",
                   std::chrono::duration<double>(lived).count(), std::chrono::duration<double>(delay).count());
  life.unlock();

  const auto superseded = [&] { return !restart_wanted_ || generation_ != generation; };
  {
    std::unique_lock guard(delay_lock_);
    delay_over_.wait_for(guard, delay, superseded);
  }
  // Stopped meanwhile, or started by someone else: no restart from here.
  if (superseded()) return;
  if (auto started = start(app); !started) emit_status(app, error_status("restart failed: " + started.error()));
}

void Supervisor::wake_watchers() {
  std::lock_guard guard(delay_lock_);
  delay_over_.notify_all();
}

void Supervisor::stop() {
  std::lock_guard life(lifecycle_);
  quick_exits_ = 0;
  restart_wanted_ = false;
  running_ = false;
  wake_watchers();
  std::optional<RunnerProcess> taken;
  {
    // Out of the slot in the same step as it is killed: its watcher, woken by its end, finds
    // the slot empty rather than reaping it as an exit of its own.
    std::lock_guard guard(child_lock_);
    taken = std::move(child_);
    child_.reset();
    std::optional<pid_t> root;
    if (taken && !taken->process.reaped()) root = taken->process.pid();
    tree_.kill(root);
  }
  {
    std::lock_guard guard(stdin_lock_);
    stdin_.reset();
  }
  if (taken) (void)taken->process.wait();
}

void Supervisor::kill_process_tree() {
  std::lock_guard guard(child_lock_);
  std::optional<pid_t> root;
  if (child_ && !child_->process.reaped()) root = child_->process.pid();
  // Adopted orphans of earlier runners go too, even when no runner is recorded.
  tree_.kill(root);
}

void Supervisor::suspend_restart() {
  restart_wanted_ = false;
  wake_watchers();
}

void Supervisor::resume_restart(shell::App& app) {
  std::lock_guard life(lifecycle_);
  if (running_) {
    restart_wanted_ = true;
    return;
  }
  (void)start_locked(app);
}

std::expected<void, std::string> Supervisor::write_control(std::string_view line) {
  if (!running_) return std::unexpected(std::string(kNotRunning));
  // Callers hold the shared command threads. Once a write has timed out, the others are told so
  // at once instead of each waiting out the time-out in turn, until the runner takes input again.
  std::unique_lock guard(stdin_lock_, std::defer_lock);
  while (!guard.try_lock_for(std::chrono::milliseconds(10))) {
    if (stdin_stalled_) return std::unexpected(std::string(kWriteTimedOut));
  }
  if (!stdin_ || !stdin_->fd) return std::unexpected(std::string(kStdinUnavailable));
  auto& in = *stdin_;
  if (stdin_stalled_ && !os::writable_now(in.fd.get())) return std::unexpected(std::string(kWriteTimedOut));
  const auto send = [&](std::string_view bytes, size_t& sent) -> std::expected<void, std::string> {
    auto done = os::write_all(in.fd.get(), bytes, options_.write_timeout, &sent);
    stdin_stalled_ = !done && done.error() == "timed out";
    if (!done) return std::unexpected("write control: " + done.error());
    return {};
  };
  // Half a line is finished before anything else is written, so that the runner never reads two
  // lines run together.
  if (!in.unsent.empty()) {
    size_t sent = 0;
    auto flushed = send(in.unsent, sent);
    in.unsent.erase(0, sent);
    if (!flushed) return flushed;
  }
  size_t sent = 0;
  auto done = send(line, sent);
  if (stdin_stalled_ && sent > 0) in.unsent = line.substr(sent);
  return done;
}

std::expected<void, std::string> Supervisor::native_sessions_request(const shell::Json& request) {
  auto line = native_sessions_line(request);
  if (!line) return std::unexpected(line.error());
  return write_control(*line);
}

std::expected<void, std::string> Supervisor::kill_job(std::string_view job_id) {
  if (!running_) return std::unexpected(std::string(kNotRunning));
  shell::log::info(kTarget, "kill_job requested for {}", job_id);
  {
    std::lock_guard guard(stdin_lock_);
    if (stdin_ && stdin_->fd) (void)os::write_all(stdin_->fd.get(), cancel_line(job_id), kCancelWriteTimeout);
  }
  kill_process_tree();
  return {};
}

}  // namespace tarvel
