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

std::expected<std::unique_ptr<Updater>, std::string> set_up(App& app, shell::update::Settings settings) {
  auto updater = Updater::create(std::move(settings));
  if (!updater) return std::unexpected("updater init: " + updater.error());
  (*updater)->on_before_exit([&app] {
    shell::log::info(kTarget, "update: stopping the runner before handing off to the installer");
    if (auto supervisor = app.state<Supervisor>()) supervisor->stop();
  });
  return updater;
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
  return shell::json_text_result(result.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void install_update(App& app, shell::update::Settings settings, shell::Responder respond) {
  auto updater = set_up(app, std::move(settings));
  if (!updater) return respond(std::unexpected(updater.error()));
  const auto found = (*updater)->check();
  if (!found) return respond(std::unexpected("check: " + found.error().text));
  if (!*found) return respond(std::unexpected(std::string(kNoUpdateAvailable)));

  // The runner may stop while the update installs; it is not restarted meanwhile.
  auto supervisor = app.state<Supervisor>();
  if (supervisor) supervisor->suspend_restart();
  const auto program = (*updater)->download_and_install(**found);
  if (!program) {
    // Running: restarts are armed again; stopped (or stopped by the hook): started again, and a
    // failed start reports itself through runner://status.
    if (supervisor) supervisor->resume_restart(app);
    return respond(std::unexpected("install: " + program.error()));
  }
  if (supervisor) supervisor->stop();
  app.relaunch(*program);
  never_answer(std::move(respond));
}

std::vector<shell::Command> update_commands(std::function<shell::update::Settings()> settings) {
  // Each call gets a thread of its own: a check may wait 15 seconds and a download much longer,
  // which must not hold the shell's workers.
  auto on_own_thread = [settings](auto body) {
    return [settings, body](App& app, const shell::Json&, shell::Responder respond) {
      std::thread([&app, body, s = settings(), respond = std::move(respond)]() mutable {
        try {
          body(app, std::move(s), respond);
        } catch (const std::exception& e) {
          respond(std::unexpected(std::string(e.what())));
        }
      }).detach();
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
  return {std::move(check), std::move(install)};
}

void register_update_commands(shell::Builder& b) {
  for (auto& command : update_commands(updater_settings)) b.command(std::move(command));
}

}  // namespace tarvel
