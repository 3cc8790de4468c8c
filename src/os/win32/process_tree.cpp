// Windows backend of os/process_tree.h. A runner's tree is ended the way Windows users expect,
// `taskkill /PID <pid> /T /F`, and then through the job object the runner was started in, which
// also holds the descendants whose parent has already gone (taskkill's /T follows parent ids
// and misses those; Wine's taskkill has no /T at all).
#include <windows.h>

#include "os/process.h"
#include "os/process_tree.h"

namespace tarvel::os {
namespace {

constexpr auto kTaskkillLimit = std::chrono::seconds(10);

void run_taskkill(pid_t pid) {
  Command command;
  command.program = "taskkill";
  command.args = taskkill_arguments(static_cast<unsigned>(pid));
  command.env = current_env();
  // The one child of the program made with a console window.
  command.no_window = false;
  (void)run_captured(std::move(command), kTaskkillLimit);  // its outcome does not matter
}

}  // namespace

// Not needed: observe() records nothing here.
std::optional<pid_t> newest_pid() { return std::nullopt; }

// Nothing to record: the job object keeps every descendant, however it was started.
void ProcessTree::observe(std::optional<pid_t>) {}

void ProcessTree::kill(std::optional<pid_t> root, int) {
  if (!root) return;
  run_taskkill(*root);
  terminate_job_of(*root);
}

std::set<pid_t> ProcessTree::members() const { return {}; }

}  // namespace tarvel::os
