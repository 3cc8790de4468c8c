#pragma once
// A keeper (Linux): a forked copy of the program that starts the real child and stays its
// parent, as a child subreaper of its own. Whatever the child's descendants do (new sessions,
// new process groups, double forks), an orphan among them is adopted by the keeper rather than
// by the program or init, so "a descendant of the keeper" is exactly "started under the child",
// and killing the keeper's tree ends all of it.
//
// The keeper reaps every orphan it adopts. When the child ends, the keeper ends what is left
// of the tree and exits the way the child did (the same code, or the same signal). SIGTERM,
// SIGINT or SIGHUP sent to the keeper end the whole tree the same way.
//
// The program is multi-threaded, so the keeper runs only async-signal-safe calls: everything
// it needs is prepared here before the fork.
#include <sys/types.h>

#include <expected>

namespace tarvel::os {

struct KeptLaunch {
  const char* path = nullptr;  // the program, resolved
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  // For standard input, output and error: the descriptor to put there, kInherit or kNull.
  static constexpr int kInherit = -1;
  static constexpr int kNull = -2;
  int stdio[3] = {kInherit, kInherit, kInherit};
  const char* cwd = nullptr;  // none: the program's own
  bool own_process_group = false;
};

struct Kept {
  pid_t keeper = -1;   // the program's child; waiting for it is waiting for the whole tree
  pid_t program = -1;  // the real child
};

// Starts the keeper and, through it, the program. An error is the errno of what failed
// (the fork, the working folder, the exec).
std::expected<Kept, int> launch_kept(const KeptLaunch& launch);

}  // namespace tarvel::os
