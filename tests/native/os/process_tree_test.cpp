#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "os/process.h"
#include "os/process_tree.h"
#include "support.h"

using namespace testsupport;

namespace {

// Whether `pid` ignores SIGTERM, from its SigIgn mask.
bool ignores_sigterm(pid_t pid) {
  const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("SigIgn:\t");
  if (at == std::string::npos) return false;
  const uint64_t mask = std::stoull(status.substr(at + 8, 16), nullptr, 16);
  return mask & (1ull << (SIGTERM - 1));
}

pid_t read_pid(const fs::path& file) { return static_cast<pid_t>(std::stol(read_file(file))); }

}  // namespace

// The fixture's tree: a child, a grandchild in its own session ignoring SIGTERM, an orphan in
// the runner's group and an orphan in its own session (orphaned one second in, after the tree
// has been observed). All of them end, and none is left a zombie.
TEST(ProcessTree, KillEndsEveryMemberAndReapsThem) {
  tarvel::os::become_child_subreaper();
  TempDir dir;
  tarvel::os::Command c;
  c.program = "/bin/sh";
  c.args = {fixture("runner/tree.sh")};
  c.env = {{"PATH", "/usr/bin:/bin"}, {"FIXTURE_DIR", dir.str()}, {"FIXTURE_SEEN_ONLY", "1"}};
  c.in = c.out = tarvel::os::Stdio::Pipe;
  c.own_process_group = true;
  auto spawned = tarvel::os::spawn(c);
  ASSERT_TRUE(spawned) << spawned.error();
  const pid_t root = spawned->child.pid();

  tarvel::os::ProcessTree tree;
  tree.track_group(root);
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (out.find("tree-ready") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    tree.observe(root);  // as the runner's exit watcher does on every poll
    pollfd p{spawned->out.get(), POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      char buffer[256];
      const ssize_t n = ::read(p.fd, buffer, sizeof buffer);
      if (n > 0) out.append(buffer, static_cast<size_t>(n));
    }
  }
  ASSERT_NE(out.find("tree-ready"), std::string::npos) << out;

  std::map<std::string, Seen> members;
  for (const char* name : {"a", "b_parent", "b", "c", "d"}) {
    auto seen = see(read_pid(dir / name));
    ASSERT_TRUE(seen) << name << " is not running";
    members[name] = *seen;
  }
  const auto root_seen = see(root);
  ASSERT_TRUE(root_seen);

  // The tree is what it claims to be.
  const auto b = tarvel::os::process_info(members["b"].pid);
  EXPECT_EQ(b->sid, members["b"].pid) << "b has a session of its own";
  EXPECT_EQ(b->ppid, members["b_parent"].pid);
  EXPECT_TRUE(ignores_sigterm(members["b"].pid));
  EXPECT_TRUE(ignores_sigterm(members["d"].pid));
  EXPECT_EQ(tarvel::os::process_info(members["c"].pid)->ppid, ::getpid()) << "c was adopted by the program";
  EXPECT_EQ(tarvel::os::process_info(members["c"].pid)->pgid, root);
  EXPECT_EQ(tarvel::os::process_info(members["d"].pid)->ppid, ::getpid()) << "d was adopted by the program";
  EXPECT_EQ(tarvel::os::process_info(members["d"].pid)->sid, members["d"].pid);

  tree.kill(root);
  auto state = spawned->child.wait();
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->code) << "the runner was killed";
  EXPECT_FALSE(present(*root_seen));
  for (const auto& [name, seen] : members) {
    EXPECT_FALSE(present(seen)) << name << " is still there, state " << state_of(seen);
  }
}

// Children the program started by other means, or through spawn() for itself, are not part of
// any runner's tree.
TEST(ProcessTree, KillLeavesTheProgramsOtherChildrenAlone) {
  tarvel::os::become_child_subreaper();
  pid_t unrelated = -1;
  char sleep_arg[] = "sleep";
  char seconds[] = "30";
  char* argv[] = {sleep_arg, seconds, nullptr};
  ASSERT_EQ(::posix_spawn(&unrelated, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
  auto own = tarvel::os::spawn(tarvel::os::Command{.program = "/bin/sleep", .args = {"30"}, .own_process_group = true});
  ASSERT_TRUE(own) << own.error();
  tarvel::os::ProcessTree tree;
  tree.observe(std::nullopt);
  tree.kill(std::nullopt, 200);
  EXPECT_EQ(::waitpid(unrelated, nullptr, WNOHANG), 0) << "an unrelated child was ended";
  auto still = own->child.try_wait();
  ASSERT_TRUE(still);
  EXPECT_FALSE(still->exited) << "a child of the program's own was ended";
  ::kill(unrelated, SIGKILL);
  ::waitpid(unrelated, nullptr, 0);
  own->child.kill();
  own->child.wait();
}

TEST(ProcessTable, DescribesTheProgramItself) {
  const auto self = tarvel::os::process_info(::getpid());
  ASSERT_TRUE(self);
  EXPECT_EQ(self->ppid, ::getppid());
  EXPECT_EQ(self->pgid, ::getpgrp());
  EXPECT_EQ(self->sid, ::getsid(0));
  EXPECT_NE(self->state, 'Z');
  bool listed = false;
  for (const auto& p : tarvel::os::process_table()) listed |= p.pid == ::getpid() && p.start_time == self->start_time;
  EXPECT_TRUE(listed);
  EXPECT_FALSE(tarvel::os::process_info(0));
}

// The exit watcher observes the tree several times a second all day: the process table is read
// only when a process may have been created since the last read, or the root changed, and on
// every tenth call in a row without either.
TEST(ProcessTree, ReadsTheProcessTableOnlyWhenTheTreeMayHaveGrown) {
  struct Step {
    std::optional<pid_t> newest;
    std::optional<pid_t> root;
    int calls;
    uint64_t reads_after;
    const char* what;
  };
  const Step steps[] = {
      {100, 7, 1, 1, "the first call reads"},
      {100, 7, 9, 1, "nothing new: no read"},
      {100, 7, 1, 2, "the tenth call in a row with nothing new reads anyway"},
      {101, 7, 1, 3, "a process was created"},
      {101, 7, 3, 3, "nothing new again"},
      {101, 8, 1, 4, "another root"},
      {101, std::nullopt, 1, 5, "no root any more"},
      {std::nullopt, std::nullopt, 3, 8, "the newest pid unknown: every call reads"},
  };
  std::optional<pid_t> newest;
  tarvel::os::ProcessTree tree([&] { return newest; });
  for (const auto& step : steps) {
    newest = step.newest;
    for (int i = 0; i < step.calls; ++i) tree.observe(step.root);
    EXPECT_EQ(tree.table_reads(), step.reads_after) << step.what;
  }
}

TEST(ProcessTable, TheNewestPidIsAtLeastThatOfAChildJustStarted) {
  const auto before = tarvel::os::newest_pid();
  ASSERT_TRUE(before);
  pid_t child = 0;
  char true_arg[] = "true";
  char* argv[] = {true_arg, nullptr};
  ASSERT_EQ(::posix_spawn(&child, "/bin/true", nullptr, nullptr, argv, environ), 0);
  const auto after = tarvel::os::newest_pid();
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(after);
  if (child > *before) EXPECT_GE(*after, child) << "no wrap-around of pids in between";
  EXPECT_NE(*after, *before) << "a new process changes the newest pid";
}
