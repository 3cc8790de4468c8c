// The program's stray children: zombies nobody waits for are reaped, everything else is left to
// its owner.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "os/process.h"
#include "os/strays.h"
#include "support.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

// An orphan the program adopts, as a launcher that forks the real program away from itself
// leaves one: its parent ends at once, and it ends too once it has been handed to the program.
// Returns its pid once it is a zombie child of the program.
pid_t adopted_zombie() {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t launcher = ::fork();
  if (launcher == 0) {
    const pid_t orphan = ::fork();
    if (orphan == 0) {
      const timespec pause{0, 1000000};
      while (::getppid() == launcher) ::nanosleep(&pause, nullptr);
      ::_exit(0);
    }
    (void)!::write(fds[1], &orphan, sizeof orphan);
    ::_exit(0);
  }
  ::close(fds[1]);
  pid_t orphan = -1;
  (void)!::read(fds[0], &orphan, sizeof orphan);
  ::close(fds[0]);
  ::waitpid(launcher, nullptr, 0);
  const bool zombie = eventually(
      [&] {
        const auto info = tarvel::os::process_info(orphan);
        return info && info->state == 'Z' && info->ppid == ::getpid();
      },
      5s);
  return zombie ? orphan : -1;
}

bool gone(pid_t pid) { return !tarvel::os::process_info(pid); }

}  // namespace

TEST(StrayReaper, ReapsZombiesNobodyWaitsForOnTheirSecondSweep) {
  tarvel::os::become_child_subreaper();
  tarvel::os::StrayReaper reaper;

  const pid_t orphan = adopted_zombie();
  ASSERT_GT(orphan, 0) << "no adopted zombie";
  const auto children = tarvel::os::own_children();
  EXPECT_NE(std::find(children.begin(), children.end(), orphan), children.end()) << "listed as the program's child";

  // A child of spawn()'s that has ended is its Child's to reap, however long that takes.
  auto spawned = tarvel::os::spawn(tarvel::os::Command{.program = "/bin/true"});
  ASSERT_TRUE(spawned) << spawned.error();
  const pid_t own = spawned->child.pid();
  ASSERT_TRUE(eventually([&] { return tarvel::os::process_info(own)->state == 'Z'; }, 5s));
  // A live child is never touched.
  auto live = tarvel::os::spawn(tarvel::os::Command{.program = "/bin/sleep", .args = {"30"}});
  ASSERT_TRUE(live) << live.error();

  EXPECT_EQ(reaper.sweep(), 0u) << "a zombie seen for the first time may still be its owner's";
  EXPECT_FALSE(gone(orphan));
  EXPECT_EQ(reaper.sweep(), 1u);
  EXPECT_TRUE(gone(orphan)) << "the adopted zombie is still there";
  EXPECT_EQ(reaper.sweep(), 0u);

  const auto own_end = spawned->child.try_wait();
  ASSERT_TRUE(own_end) << own_end.error();
  EXPECT_TRUE(own_end->exited);
  EXPECT_EQ(own_end->code, 0) << "the Child lost its exit status";
  const auto still = live->child.try_wait();
  ASSERT_TRUE(still);
  EXPECT_FALSE(still->exited);
  live->child.kill();
  (void)live->child.wait();
}

TEST(StrayReaper, SweepsOnItsOwnThreadUntilStopped) {
  tarvel::os::become_child_subreaper();
  tarvel::os::StrayReaper reaper(50ms);
  reaper.start();
  reaper.start();  // once is enough
  const pid_t orphan = adopted_zombie();
  ASSERT_GT(orphan, 0) << "no adopted zombie";
  EXPECT_TRUE(eventually([&] { return gone(orphan); }, 5s)) << "the adopted zombie was not reaped";
  reaper.stop();
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    EXPECT_NE(read_file(task.path() / "comm"), "stray-reaper\n") << "the thread outlived stop()";
  }
  const pid_t later = adopted_zombie();
  ASSERT_GT(later, 0);
  EXPECT_FALSE(gone(later)) << "swept after stop()";
  ::waitpid(later, nullptr, 0);
}

// While every child of the program lives, the reaper's thread sleeps: no sweep, no wakeup, however
// short its interval. A child's end wakes it, and the stray it leaves is reaped.
TEST(StrayReaper, SleepsUntilAChildEnds) {
  tarvel::os::become_child_subreaper();
  auto live = tarvel::os::spawn(tarvel::os::Command{.program = "/bin/sleep", .args = {"30"}});
  ASSERT_TRUE(live) << live.error();
  tarvel::os::StrayReaper reaper(20ms);
  reaper.start();
  ASSERT_TRUE(eventually([] { return wakeups_of("stray-reaper").has_value(); }, 2s));
  const auto before = wakeups_of("stray-reaper");
  std::this_thread::sleep_for(1s);  // 50 intervals
  EXPECT_EQ(reaper.sweeps(), 0u);
  EXPECT_LE(*wakeups_of("stray-reaper") - *before, 1u) << "woken with nothing to do";

  const pid_t orphan = adopted_zombie();
  ASSERT_GT(orphan, 0) << "no adopted zombie";
  EXPECT_TRUE(eventually([&] { return gone(orphan); }, 5s)) << "the adopted zombie was not reaped";
  EXPECT_GE(reaper.sweeps(), 2u) << "seen once, reaped on the next sweep";
  // Back to sleep once nothing is left to reap.
  const uint64_t sweeps = reaper.sweeps();
  std::this_thread::sleep_for(500ms);
  EXPECT_LE(reaper.sweeps() - sweeps, 1u);
  reaper.stop();
  live->child.kill();
  (void)live->child.wait();
}
