#include "commands/update_commands.h"

#include <mutex>
#include <thread>

#include "commands/commands.h"
#include "config.h"
#include "shell/log.h"
#include "shell/shell.h"
#include "sidecar.h"

namespace tarvel {
namespace {

using shell::App;
using shell::CommandResult;
using shell::update::Updater;

constexpr const char* kTarget = "tarvel_desktop_lib::commands";

// An updater for one call, cancelled should the program quit while it works.
struct CallUpdater {
  std::unique_ptr<Updater> updater;
  std::shared_ptr<void> watched;
  Updater* operator->() const { return updater.get(); }
};

std::expected<CallUpdater, std::string> set_up(App& app, shell::update::Settings settings) {
  auto updater = Updater::create(std::move(settings));
  if (!updater) return std::unexpected("updater init: " + updater.error());
  (*updater)->on_before_exit([&app] {
    shell::log::info(kTarget, "update: stopping the runner before handing off to the installer");
    if (auto supervisor = app.state<Supervisor>()) supervisor->stop();
  });
  CallUpdater call{std::move(*updater), nullptr};
  if (auto calls = app.state<UpdateCalls>()) call.watched = calls->watch(*call.updater);
  return call;
}

// Calls the program is ending on: held so that no "ended without an answer" error reaches the
// page in the moment before the new version takes over.
void never_answer(shell::Responder respond) {
  static std::mutex lock;
  static std::vector<shell::Responder> held;
  std::lock_guard guard(lock);
  held.push_back(std::move(respond));
}

}  // namespace

bool UpdateCalls::spawn(std::function<void()> body) {
  std::lock_guard guard(lock_);
  if (finishing_) return true;
  // Calls that have ended are joined here, so only live ones are kept.
  std::erase_if(threads_, [](Running& r) {
    if (!r.done->load()) return false;
    r.thread.join();
    return true;
  });
  if (threads_.size() >= kMaxUpdateCalls) return false;
  auto done = std::make_shared<std::atomic<bool>>(false);
  threads_.push_back({std::thread([body = std::move(body), done] {
                        body();
                        *done = true;
                      }),
                      done});
  return true;
}

std::shared_ptr<void> UpdateCalls::watch(Updater& updater) {
  {
    std::lock_guard guard(lock_);
    if (finishing_) {
      updater.cancel();
      return nullptr;
    }
    working_.insert(&updater);
  }
  return std::shared_ptr<void>(&updater, [this](void* u) {
    std::lock_guard guard(lock_);
    working_.erase(static_cast<Updater*>(u));
  });
}

void UpdateCalls::finish() {
  std::vector<Running> running;
  {
    std::lock_guard guard(lock_);
    finishing_ = true;
    for (auto* updater : working_) updater->cancel();
    running = std::move(threads_);
  }
  for (auto& r : running) r.thread.join();
}

std::shared_ptr<void> UpdateCalls::claim_install(Updater& updater) {
  std::lock_guard guard(lock_);
  if (installing_) return nullptr;
  installing_ = &updater;
  return std::shared_ptr<void>(&updater, [this](void*) {
    std::lock_guard guard(lock_);
    installing_ = nullptr;
  });
}

void UpdateCalls::cancel_install() {
  std::lock_guard guard(lock_);
  if (installing_) installing_->cancel();
}

CommandResult check_for_updates(App& app, shell::update::Settings settings, std::chrono::milliseconds limit) {
  auto updater = set_up(app, std::move(settings));
  if (!updater) return std::unexpected(updater.error());
  // The deadline is fixed once and covers the whole manifest request.
  const auto found = (*updater)->check(shell::update::Clock::now() + limit);
  if (!found) {
    if (found.error().timed_out) return std::unexpected(std::string(kCheckTimedOut));
    return std::unexpected("check: " + found.error().text);
  }
  nlohmann::ordered_json result;
  result["available"] = found->has_value();
  result["version"] = *found ? nlohmann::ordered_json((*found)->version.text()) : nlohmann::ordered_json(nullptr);
  result["body"] = *found && (*found)->notes ? nlohmann::ordered_json(*(*found)->notes) : nlohmann::ordered_json(nullptr);
  // Told apart here so that the page offers no install that install_update would refuse.
  result["installable"] = (*updater)->installable().has_value();
  return shell::json_text_result(result.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void install_update(App& app, shell::update::Settings settings, shell::Responder respond,
                    std::chrono::milliseconds limit) {
  auto updater = set_up(app, std::move(settings));
  if (!updater) return respond(std::unexpected(updater.error()));
  std::shared_ptr<void> claimed;
  if (auto calls = app.state<UpdateCalls>()) {
    claimed = calls->claim_install(*updater->updater);
    if (!claimed) return respond(std::unexpected(std::string(kInstallInProgress)));
  }
  const auto found = (*updater)->check(shell::update::Clock::now() + limit);
  if (!found) {
    if (found.error().timed_out) return respond(std::unexpected(std::string(kCheckTimedOut)));
    return respond(std::unexpected("check: " + found.error().text));
  }
  if (!*found) return respond(std::unexpected(std::string(kNoUpdateAvailable)));

  // However the install ends short of the hand-over (a failure, a cancel, an exception), the
  // runner is wanted up again: restarts armed when it runs, started when it does not (a failed
  // start reports itself through runner://status).
  auto supervisor = app.state<Supervisor>();
  struct Resume {
    App& app;
    std::shared_ptr<Supervisor> supervisor;
    bool armed = true;
    void now() {
      if (armed && supervisor) supervisor->resume_restart(app);
      armed = false;
    }
    ~Resume() { now(); }
  } resume{app, supervisor};
  // Restarts stay on while the download runs, however long; they stop only once it has
  // verified, so that the runner stopping for the installation is not restarted.
  (*updater)->on_before_install([&supervisor] {
    if (supervisor) supervisor->suspend_restart();
  });
  const auto program = (*updater)->download_and_install(**found);
  if (!program) {
    resume.now();
    return respond(std::unexpected("install: " + program.error()));
  }
  resume.armed = false;
  if (program->empty()) {
    // An installer has taken over (Windows): it starts the new version once this program has
    // ended. The exit handler still runs: the runner is already stopped, the tray goes.
    app.exit(0);
  } else {
    if (supervisor) supervisor->stop();
    app.relaunch(*program);
  }
  never_answer(std::move(respond));
}

std::vector<shell::Command> update_commands(std::function<shell::update::Settings()> settings,
                                            std::shared_ptr<UpdateCalls> calls) {
  auto on_own_thread = [settings, calls](auto body) {
    return [settings, calls, body](App& app, const shell::Json&, shell::Responder respond) {
      auto answer = std::make_shared<shell::Responder>(std::move(respond));
      const bool taken = calls->spawn([&app, body, s = settings(), answer]() mutable {
        try {
          body(app, std::move(s), *answer);
        } catch (const std::exception& e) {
          (*answer)(std::unexpected(std::string(e.what())));
        }
      });
      if (!taken) (*answer)(std::unexpected(std::string(kTooManyUpdateCalls)));
    };
  };
  shell::Command check{"check_for_updates", {}, nullptr};
  check.run_async = on_own_thread([](App& app, shell::update::Settings s, shell::Responder& respond) {
    respond(check_for_updates(app, std::move(s)));
  });
  shell::Command install{"install_update", {}, nullptr};
  install.run_async = on_own_thread([](App& app, shell::update::Settings s, shell::Responder& respond) {
    install_update(app, std::move(s), respond);
  });
  shell::Command cancel{"cancel_update", {}, [calls](App&, const shell::Json&) -> CommandResult {
                          calls->cancel_install();
                          return nullptr;
                        }};
  return {std::move(check), std::move(install), std::move(cancel)};
}

void register_update_commands(shell::Builder& b) {
  auto calls = std::make_shared<UpdateCalls>();
  b.manage(calls);
  for (auto& command : update_commands(updater_settings, calls)) b.command(std::move(command));
}

}  // namespace tarvel
