#pragma once
// The runner supervisor: the one owner of the runner process.
#include <atomic>

namespace tarvel {

class Supervisor {
 public:
  // No more restarts; the runner's process tree is killed and waited for. Stopping what is not
  // running, or stopping twice, does nothing.
  void stop();

  bool running() const { return running_.load(); }
  bool restart_wanted() const { return restart_wanted_.load(); }

 private:
  std::atomic<bool> running_{false};
  std::atomic<bool> restart_wanted_{false};
};

}  // namespace tarvel
