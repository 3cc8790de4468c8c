#include "os/process_tree.h"

#ifdef __linux__
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <unordered_map>

#include "os/process.h"

namespace tarvel::os {
namespace {

std::optional<ProcessInfo> parse_stat(std::string_view text) {
  // "pid (comm) state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt utime
  //  stime cutime cstime priority nice num_threads itrealvalue starttime ..."; comm may hold
  //  blanks and parentheses, so the fields are counted from its closing parenthesis.
  const auto close = text.rfind(')');
  if (close == std::string_view::npos || close + 2 >= text.size()) return std::nullopt;
  ProcessInfo info;
  std::from_chars(text.data(), text.data() + text.size(), info.pid);
  std::string_view rest = text.substr(close + 2);
  int field = 3;  // `rest` starts at the third field, the state
  while (!rest.empty() && field <= 22) {
    const auto space = rest.find(' ');
    const std::string_view value = rest.substr(0, space);
    const char* b = value.data();
    const char* e = b + value.size();
    switch (field) {
      case 3: info.state = value.empty() ? '?' : value[0]; break;
      case 4: std::from_chars(b, e, info.ppid); break;
      case 5: std::from_chars(b, e, info.pgid); break;
      case 6: std::from_chars(b, e, info.sid); break;
      case 22: std::from_chars(b, e, info.start_time); break;
      default: break;
    }
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
    ++field;
  }
  if (field < 22 || info.pid <= 0) return std::nullopt;
  return info;
}

std::optional<ProcessInfo> read_stat(int dir_fd, const char* name) {
  char path[64];
  std::snprintf(path, sizeof path, "%s/stat", name);
  const int fd = ::openat(dir_fd, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[1024];
  const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  return parse_stat(std::string_view(buffer, static_cast<size_t>(n)));
}

// Sends `sig` to `pid` only while it is still the process that started at `start_time`, so a pid
// handed to a new process in the meantime is never hit.
void signal_process(pid_t pid, uint64_t start_time, int sig) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    if (errno == ENOSYS) {
      auto now = process_info(pid);
      if (now && now->start_time == start_time) ::kill(pid, sig);
    }
    return;
  }
  auto now = process_info(pid);
  if (now && now->start_time == start_time) ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0);
  ::close(pidfd);
}

// Waits, briefly, until each process is stopped, dead or gone.
void wait_until_stopped(const std::map<pid_t, uint64_t>& processes) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  for (const auto& [pid, start] : processes) {
    for (;;) {
      const auto now = process_info(pid);
      if (!now || now->start_time != start || now->state == 'T' || now->state == 't' || now->state == 'Z' ||
          now->state == 'X') {
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) return;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
}

}  // namespace

std::vector<ProcessInfo> process_table() {
  std::vector<ProcessInfo> table;
  DIR* dir = ::opendir("/proc");
  if (!dir) return table;
  const int dir_fd = ::dirfd(dir);
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    if (auto info = read_stat(dir_fd, entry->d_name)) table.push_back(*info);
  }
  ::closedir(dir);
  return table;
}

std::optional<pid_t> newest_pid() {
  // "0.12 0.34 0.56 1/234 5678": the last field is the pid handed out last.
  const int fd = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[128];
  const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  const std::string_view text(buffer, static_cast<size_t>(n));
  const auto blank = text.rfind(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(text.data() + blank + 1, text.data() + text.size(), pid);
  if (error != std::errc() || pid <= 0) return std::nullopt;
  return pid;
}

std::optional<ProcessInfo> process_info(pid_t pid) {
  char name[32];
  std::snprintf(name, sizeof name, "/proc/%d", static_cast<int>(pid));
  return read_stat(AT_FDCWD, name);
}

std::vector<ProcessInfo> ProcessTree::collect(const std::vector<ProcessInfo>& table, std::optional<pid_t> root) const {
  const pid_t self = ::getpid();
  std::unordered_map<pid_t, std::vector<const ProcessInfo*>> children;
  std::unordered_map<pid_t, const ProcessInfo*> by_pid;
  for (const auto& p : table) {
    children[p.ppid].push_back(&p);
    by_pid[p.pid] = &p;
  }
  std::deque<const ProcessInfo*> queue;
  if (root) {
    if (auto it = by_pid.find(*root); it != by_pid.end()) queue.push_back(it->second);
  }
  for (const auto* p : children[self]) {
    if (root && p->pid == *root) continue;
    if (is_spawned_child(p->pid)) continue;  // started by the program itself; its owner waits for it
    const auto member = members_.find(p->pid);
    const bool seen = member != members_.end() && member->second == p->start_time;
    if (seen || groups_.contains(p->pgid) || sessions_.contains(p->sid)) queue.push_back(p);
  }
  std::vector<ProcessInfo> tree;
  std::set<pid_t> visited;
  while (!queue.empty()) {
    const ProcessInfo* p = queue.front();
    queue.pop_front();
    if (!visited.insert(p->pid).second) continue;
    tree.push_back(*p);
    if (auto it = children.find(p->pid); it != children.end()) {
      for (const auto* c : it->second) queue.push_back(c);
    }
  }
  return tree;
}

void ProcessTree::remember(const std::vector<ProcessInfo>& table, const std::vector<ProcessInfo>& tree) {
  const pid_t own_group = ::getpgrp();
  const pid_t own_session = ::getsid(0);
  std::map<pid_t, uint64_t> alive;
  std::set<pid_t> live_groups, live_sessions;
  for (const auto& p : table) {
    alive[p.pid] = p.start_time;
    live_groups.insert(p.pgid);
    live_sessions.insert(p.sid);
  }
  std::erase_if(members_, [&](const auto& m) {
    const auto it = alive.find(m.first);
    return it == alive.end() || it->second != m.second;
  });
  std::erase_if(groups_, [&](pid_t g) { return !live_groups.contains(g); });
  std::erase_if(sessions_, [&](pid_t s) { return !live_sessions.contains(s); });
  for (const auto& p : tree) {
    members_[p.pid] = p.start_time;
    if (p.pgid != own_group) groups_.insert(p.pgid);
    if (p.sid != own_session) sessions_.insert(p.sid);
  }
}

void ProcessTree::observe(std::optional<pid_t> root) {
  // Read before the table, so a process created while it is read makes the next call read again.
  const auto newest = newest_();
  if (newest && newest == read_newest_ && root == read_root_ && ++skipped_ <= kSkipAtMost) return;
  skipped_ = 0;
  read_newest_ = newest;
  read_root_ = root;
  ++table_reads_;
  const auto table = process_table();
  const auto tree = collect(table, root);
  remember(table, tree);
  const pid_t self = ::getpid();
  for (const auto& p : tree) {
    if (p.state != 'Z' || p.ppid != self) continue;
    if ((root && p.pid == *root) || is_spawned_child(p.pid)) continue;
    ::waitpid(p.pid, nullptr, WNOHANG);
  }
}

void ProcessTree::kill(std::optional<pid_t> root, int reap_limit_ms) {
  std::optional<ProcessInfo> root_info = root ? process_info(*root) : std::nullopt;
  if (root_info) {
    signal_process(root_info->pid, root_info->start_time, SIGSTOP);
    wait_until_stopped({{root_info->pid, root_info->start_time}});
  }

  // Stop every member, look again for processes started meanwhile, until nothing new appears.
  // A process is only looked past once it has really stopped: until then it may still fork.
  std::map<pid_t, uint64_t> stopped;
  for (int round = 0; round < 100; ++round) {
    const auto table = process_table();
    const auto tree = collect(table, root);
    remember(table, tree);
    std::map<pid_t, uint64_t> fresh;
    for (const auto& p : tree) {
      if ((root && p.pid == *root) || stopped.contains(p.pid)) continue;
      stopped[p.pid] = p.start_time;
      if (p.state == 'Z') continue;
      signal_process(p.pid, p.start_time, SIGSTOP);
      fresh[p.pid] = p.start_time;
    }
    if (fresh.empty()) break;
    wait_until_stopped(fresh);
  }
  if (root_info) signal_process(root_info->pid, root_info->start_time, SIGKILL);
  for (const auto& [pid, start] : stopped) signal_process(pid, start, SIGKILL);

  // A killed process whose parent dies as well comes to the program to be reaped.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(reap_limit_ms);
  std::map<pid_t, uint64_t> pending;
  for (const auto& [pid, start] : stopped) {
    if (!is_spawned_child(pid)) pending[pid] = start;
  }
  while (!pending.empty()) {
    std::erase_if(pending, [](const auto& entry) {
      const pid_t r = ::waitpid(entry.first, nullptr, WNOHANG);
      if (r == entry.first) return true;
      if (r < 0 && errno == ECHILD) {
        // Not (yet) a child of the program: done when it is gone, or reaped by its own parent.
        const auto now = process_info(entry.first);
        return !now || now->start_time != entry.second;
      }
      return false;
    });
    if (pending.empty() || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  for (const auto& [pid, start] : stopped) members_.erase(pid);
}

std::set<pid_t> ProcessTree::members() const {
  std::set<pid_t> out;
  for (const auto& [pid, start] : members_) out.insert(pid);
  return out;
}

}  // namespace tarvel::os
#endif
