#pragma once
// check_for_updates and install_update: the updater set up afresh for every call, the check's
// time limit, the result the page reads, and the runner kept out of the installer's way.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "shell/commands.h"
#include "shell/update/updater.h"

namespace tarvel {

inline constexpr const char* kCheckTimedOut = "check timed out — couldn't reach the update server";
inline constexpr const char* kNoUpdateAvailable = "no update available";
inline constexpr const char* kInstallInProgress = "install: an update is already being installed";
inline constexpr const char* kTooManyUpdateCalls = "update: too many checks and installs in progress";
// Update calls under way at once; more are refused. Each holds a thread and a connection.
inline constexpr size_t kMaxUpdateCalls = 4;
inline constexpr auto kCheckLimit = std::chrono::seconds(15);

// The update calls in progress, each on a thread of its own (a check may wait 15 seconds and a
// download much longer, which must not hold the shell's workers). When the program quits,
// finish() cancels their transfers and joins their threads, so none is left running as the
// program ends. Held by the application as managed state.
class UpdateCalls {
 public:
  ~UpdateCalls() { finish(); }

  // Runs `body` on a thread of its own; once finish() has begun, not at all. False, with `body`
  // not run, when kMaxUpdateCalls calls are under way.
  bool spawn(std::function<void()> body);
  // The transfers of `updater` are cancelled by finish() while the returned guard lives.
  [[nodiscard]] std::shared_ptr<void> watch(shell::update::Updater& updater);
  // Cancels every transfer in progress and waits until every call's thread has ended.
  void finish();
  // The one install at a time: `updater` holds the slot while the returned guard lives; null
  // when another install holds it.
  [[nodiscard]] std::shared_ptr<void> claim_install(shell::update::Updater& updater);
  // Cancels the transfer of the install in progress, if there is one.
  void cancel_install();

 private:
  struct Running {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex lock_;
  bool finishing_ = false;
  std::set<shell::update::Updater*> working_;
  shell::update::Updater* installing_ = nullptr;
  std::vector<Running> threads_;
};

// {"available":…,"version":…,"body":…,"installable":…} as JSON text, in that order;
// `installable` is false where this installation cannot install updates itself (a system
// package, a build tree): install_update would refuse there.
shell::CommandResult check_for_updates(shell::App& app, shell::update::Settings settings,
                                       std::chrono::milliseconds limit = kCheckLimit);

// Answers only when the update cannot be installed; on success the program hands over to the
// new version and the call is never answered. The manifest request has the check's time limit;
// the download has the settings' deadline and stall limit.
void install_update(shell::App& app, shell::update::Settings settings, shell::Responder respond,
                    std::chrono::milliseconds limit = kCheckLimit);

// check_for_updates and install_update, each running on a thread of `calls` with `settings()`
// read per call, and cancel_update, which cancels the install in progress.
std::vector<shell::Command> update_commands(std::function<shell::update::Settings()> settings,
                                            std::shared_ptr<UpdateCalls> calls);

}  // namespace tarvel
