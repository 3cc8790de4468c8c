#pragma once
// A runner's process tree (Linux): every descendant found through the parent links of the
// process table, including descendants that started their own session or process group, and
// the orphans of earlier trees that the program (a child subreaper) has adopted.
//
// An adopted orphan is recognised as a child of the program that was not started by the
// program's own spawn() and either was seen in a runner's tree before, or belongs to a process
// group or session first seen in one. Orphans that escape into a new session between two
// observations cannot be told from the program's other children and are left alone.
//
// Not thread-safe: the owner serialises calls (the supervisor holds its process slot's lock).
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace tarvel::os {

struct ProcessInfo {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgid = 0;
  pid_t sid = 0;
  char state = '?';         // 'Z' for a zombie
  uint64_t start_time = 0;  // clock ticks after boot: tells a process from a later one with its pid
};

// One snapshot of the process table.
std::vector<ProcessInfo> process_table();
std::optional<ProcessInfo> process_info(pid_t pid);

// The process id handed out last in this program's pid namespace (threads count too), from
// /proc/loadavg; nothing when it cannot be read.
std::optional<pid_t> newest_pid();

class ProcessTree {
 public:
  using NewestPid = std::function<std::optional<pid_t>()>;
  explicit ProcessTree(NewestPid newest = newest_pid) : newest_(std::move(newest)) {}

  // Records the tree of `root` (the runner, when there is one) and reaps the zombies among
  // adopted orphans. Called on every poll of a runner whose tree no keeper holds. Reading the process table costs a read
  // per process of the machine, several times a second all day, so it is skipped while no
  // process has been created since the last read and the root is the same: the tree cannot have
  // gained a member then (a member that moves to another group or session, or is adopted, is
  // known already). Every tenth call in a row reads it anyway, to reap adopted orphans that died.
  void observe(std::optional<pid_t> root);

  // How many times observe() read the process table; for tests.
  uint64_t table_reads() const { return table_reads_; }

  // Ends the tree of `root` and every adopted orphan by force: all of them are stopped first
  // (so none can start another process meanwhile), then killed. Every killed process except
  // `root` itself is reaped here, waiting at most `reap_limit_ms` for them; `root` is left for
  // its owner to wait for.
  void kill(std::optional<pid_t> root, int reap_limit_ms = 5000);

  // Counts every member of process group `pgid` (a runner's own group) as part of the tree,
  // from the moment the runner starts.
  void track_group(pid_t pgid) { groups_.insert(pgid); }

  // What the tree currently knows; for tests.
  std::set<pid_t> members() const;

 private:
  std::vector<ProcessInfo> collect(const std::vector<ProcessInfo>& table, std::optional<pid_t> root) const;
  void remember(const std::vector<ProcessInfo>& table, const std::vector<ProcessInfo>& tree);

  static constexpr int kSkipAtMost = 9;  // in a row: every tenth call reads
  NewestPid newest_;
  std::optional<pid_t> read_newest_;  // newest_pid() just before the last read of the table
  std::optional<pid_t> read_root_;
  int skipped_ = 0;
  uint64_t table_reads_ = 0;

  std::map<pid_t, uint64_t> members_;  // pid → start time
  std::set<pid_t> groups_;
  std::set<pid_t> sessions_;
};

}  // namespace tarvel::os
