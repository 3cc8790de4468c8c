/*
 * Starts real child processes and checks what they are given, how their end is reported and how
 * writing to them can fail. The usual path is to fill a Command, spawn it, talk over the pipes it
 * asked for and wait for the child. Several children block on reading their input, so closing that
 * pipe is how a test decides when they end. Where a child reads to the end of its input, the pipe
 * must be closed before its output is read to the end, or both sides wait for each other. The last
 * tests check plain rules without a process.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "os/process.h"
#include "os/process_tree.h"
#include "support.h"

using namespace testsupport;
using tarvel::os::Command;
using tarvel::os::Stdio;

namespace {

Command shell_command(const std::string& script, tarvel::os::Env env = {{"PATH", "/usr/bin:/bin"}}) {
  Command c;
  c.program = "/bin/sh";
  // The word after the script becomes the shell's $0, so an argument that a test appends arrives
  // as $1.
  c.args = {"-c", script, "sh"};
  c.env = std::move(env);
  return c;
}

// Returns once every holder of the write end has closed it, so it also waits for the child to
// finish its output. An interrupted read is tried again; other errors end it with what has been
// read so far.
std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return out;
    }
  }
}

}  // namespace

TEST(Spawn, GivesTheChildItsArgumentsEnvironmentFolderAndPipes) {
  TempDir dir;
  Command c = shell_command("printf '%s|%s|%s|' \"$1\" \"$FOO\" \"$(pwd)\"; env | sort | tr '\\n' ' '; cat; echo oops >&2",
                            {{"PATH", "/usr/bin:/bin"}, {"FOO", "bar baz"}});
  c.args.push_back("first arg");
  c.cwd = dir.str();
  c.in = c.out = c.err = Stdio::Pipe;
  auto spawned = tarvel::os::spawn(c);
  ASSERT_TRUE(spawned) << spawned.error();
  ASSERT_TRUE(tarvel::os::write_all(spawned->in.get(), "from stdin", std::chrono::seconds(5)));
  // `cat` in the script runs until its input ends. Without this, the read below would never
  // return.
  spawned->in.reset();
  // Reading one stream to its end before the other works because the script writes only a few
  // bytes to stderr, which fit into the pipe. A child that filled stderr first would block.
  const std::string out = read_all(spawned->out.get());
  const std::string err = read_all(spawned->err.get());
  auto state = spawned->child.wait();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->code, 0);
  // Exactly the given environment (sh adds PWD itself), nothing of the program's own.
  EXPECT_EQ(out, "first arg|bar baz|" + dir.str() + "|FOO=bar baz PATH=/usr/bin:/bin PWD=" + dir.str() + " from stdin")
      << out;
  EXPECT_EQ(err, "oops\n");
}

TEST(Spawn, LooksUpABareNameOnTheChildsPath) {
  TempDir dir;
  write_file(dir / "bin/tool", "#!/bin/sh\necho found\n");
  fs::permissions(dir / "bin/tool", fs::perms::owner_all);
  write_file(dir / "plain/tool", "not executable");
  Command c;
  c.program = "tool";
  c.out = Stdio::Pipe;
  // The folder with the non-executable file comes first, so the lookup has to pass over it and go
  // on to the next one.
  c.env = {{"PATH", (dir / "plain").string() + ":" + (dir / "bin").string()}};
  auto spawned = tarvel::os::spawn(c);
  ASSERT_TRUE(spawned) << spawned.error();
  EXPECT_EQ(read_all(spawned->out.get()), "found\n");
  EXPECT_EQ(spawned->child.wait()->code, 0);

  c.env = {{"PATH", (dir / "plain").string()}};
  auto missing = tarvel::os::spawn(c);
  ASSERT_FALSE(missing);
  // With only the non-executable file on the path, the name counts as not found; the same kind of
  // file named by its full path gives "Permission denied".
  EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST(Spawn, ReportsTheSystemsReasonWhenItCannotStart) {
  TempDir dir;
  write_file(dir / "not-executable", "#!/bin/sh\n");
  struct Case {
    Command command;
    std::string error;
  } cases[] = {
      {Command{.program = (dir / "not-executable").string()}, "Permission denied"},
      {Command{.program = (dir / "absent").string()}, "No such file or directory"},
      {Command{.program = "/bin/true", .cwd = (dir / "no-such-folder").string()}, "No such file or directory"},
  };
  // In the last case the program is not the problem: the missing working folder has to be reported
  // as the reason.
  for (auto& c : cases) {
    auto spawned = tarvel::os::spawn(c.command);
    ASSERT_FALSE(spawned) << c.command.program;
    EXPECT_EQ(spawned.error(), c.error) << c.command.program;
  }
}

TEST(Spawn, PassesNoOtherDescriptorOfTheProgram) {
  // A descriptor without close-on-exec, as a careless library would leave one.
  const int stray = ::fcntl(::open("/dev/null", O_RDONLY), F_DUPFD, 47);
  // F_DUPFD picks the lowest free number from 47 up and clears close-on-exec on the copy, so a
  // plain exec would pass it on.
  ASSERT_GE(stray, 47);
  // ls lists its own descriptors: the three it was given and the folder it is reading (3).
  Command c{.program = "/bin/ls", .args = {"/proc/self/fd"}, .env = {{"LC_ALL", "C"}}, .out = Stdio::Pipe};
  auto spawned = tarvel::os::spawn(c);
  ASSERT_TRUE(spawned) << spawned.error();
  const std::string fds = read_all(spawned->out.get());
  spawned->child.wait();
  ::close(stray);
  EXPECT_EQ(fds, "0\n1\n2\n3\n") << "the child holds descriptors it was not given";
}

TEST(Spawn, OwnProcessGroupOnRequest) {
  for (bool own : {true, false}) {
    // `read x` keeps the child alive until its input is closed, so its process entry can be
    // examined without a race.
    Command c = shell_command("read x");
    c.in = Stdio::Pipe;
    c.own_process_group = own;
    auto spawned = tarvel::os::spawn(c);
    ASSERT_TRUE(spawned) << spawned.error();
    const auto info = tarvel::os::process_info(spawned->child.pid());
    ASSERT_TRUE(info);
    // The leader of a group gives it its own pid; without the request the child stays in the test
    // program's group.
    EXPECT_EQ(info->pgid, own ? spawned->child.pid() : ::getpgrp()) << own;
    EXPECT_EQ(info->sid, ::getsid(0)) << "a group of its own, not a session";
    spawned->in.reset();
    spawned->child.wait();
  }
}

TEST(Spawn, ChildStartsWithDefaultSignalHandling) {
  // The program ignores and blocks SIGTERM; its child must not inherit either.
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGTERM, &ignore, &previous);
  sigset_t term, old_mask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &old_mask);
  auto spawned = tarvel::os::spawn(Command{.program = "/bin/sleep", .args = {"30"}});
  // Put back before the first assertion, so that a failed one can't leave the test program
  // ignoring or blocking SIGTERM.
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGTERM, &previous, nullptr);
  ASSERT_TRUE(spawned) << spawned.error();
  ::kill(spawned->child.pid(), SIGTERM);
  auto state = spawned->child.wait();
  ASSERT_TRUE(state);
  // A child that had inherited either setting would sleep out its 30 seconds and then report code
  // 0.
  EXPECT_TRUE(state->exited);
  EXPECT_FALSE(state->code) << "ended by the signal, so there is no exit code";
}

TEST(Child, ExitCodesAndNonBlockingChecks) {
  struct Case {
    std::string script;
    // Absent for a child that a signal ended, which keeps such an end apart from every exit code.
    std::optional<int> code;
  } cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"exit 255", 255}, {"kill -9 $$", std::nullopt}, {"kill -15 $$", std::nullopt}};
  for (const auto& c : cases) {
    Command command = shell_command("read x; " + c.script);
    command.in = Stdio::Pipe;
    auto spawned = tarvel::os::spawn(command);
    ASSERT_TRUE(spawned) << spawned.error();
    auto running = spawned->child.try_wait();
    ASSERT_TRUE(running);
    EXPECT_FALSE(running->exited) << "it waits for its input";
    EXPECT_TRUE(tarvel::os::is_spawned_child(spawned->child.pid()));
    spawned->in.reset();
    // The check that first sees the end also reaps the child, so the answer after it has to come
    // from what the Child remembers.
    ASSERT_TRUE(eventually([&] { return spawned->child.try_wait()->exited; }, std::chrono::seconds(5))) << c.script;
    auto state = spawned->child.try_wait();  // asking again gives the same answer
    EXPECT_EQ(state->code, c.code) << c.script;
    // The pid is free for reuse once the child is reaped, so it must not count as a spawned child
    // any longer.
    EXPECT_FALSE(tarvel::os::is_spawned_child(spawned->child.pid()));
  }
}

// The wait another thread holds on a child's end: it ends when the child does, whoever reaps
// it and whenever, and it never reaps it itself.
TEST(ExitWait, EndsWithTheChildAndLeavesTheReapingToItsOwner) {
  using namespace std::chrono_literals;
  Command command = shell_command("read x; exit 7");
  command.in = Stdio::Pipe;
  auto spawned = tarvel::os::spawn(command);
  ASSERT_TRUE(spawned) << spawned.error();
  // Has to be taken while the child is not yet reaped; further down the same call gives nothing.
  auto exit = spawned->child.exit_wait();
  ASSERT_TRUE(exit) << "no pidfd";
  EXPECT_FALSE(exit.wait(50ms)) << "the child still runs";

  // Its end wakes a thread waiting without a limit at once, reaping nothing.
  std::atomic<bool> woken{false};
  std::thread waiter([&] { woken = exit.wait(std::nullopt); });
  // Gives the other thread time to enter its wait, so that a wait which returns too early is
  // noticed.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(woken) << "woken before the end";
  const auto ended_at = std::chrono::steady_clock::now();
  spawned->in.reset();
  waiter.join();
  EXPECT_TRUE(woken);
  EXPECT_LT(std::chrono::steady_clock::now() - ended_at, 1s);
  // State Z means the child has ended but its exit status is still there to collect, so the woken
  // thread has not taken it.
  EXPECT_EQ(tarvel::os::process_info(spawned->child.pid())->state, 'Z') << "reaped by the wait";
  auto state = spawned->child.try_wait();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->code, 7) << "the owner lost the exit code";
  EXPECT_TRUE(exit.wait(0ms)) << "still ended once reaped";
  EXPECT_FALSE(spawned->child.exit_wait()) << "a reaped child offers no wait";
  // An ExitWait made without a child reports no end.
  EXPECT_FALSE(tarvel::os::ExitWait().wait(0ms));
}

TEST(WriteAll, ADeadReaderIsAnErrorNotASignal) {
  // The redirection replaces the shell's end of the pipe, leaving nobody to read it. The word
  // "closed" comes after it, and by the end of the output the shell is done.
  Command c = shell_command("exec 0</dev/null; echo closed");
  c.in = c.out = Stdio::Pipe;
  auto spawned = tarvel::os::spawn(c);
  ASSERT_TRUE(spawned) << spawned.error();
  EXPECT_EQ(read_all(spawned->out.get()), "closed\n");
  spawned->child.wait();
  // Without SIGPIPE kept away this would end the test program.
  auto written = tarvel::os::write_all(spawned->in.get(), "anyone there?\n", std::chrono::seconds(1));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Broken pipe");
  // Blocking the signal during the write is not enough: one left pending would strike as soon as
  // it was unblocked.
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE)) << "a SIGPIPE was left pending";
}

TEST(WriteAll, AReaderThatNeverReadsTimesOut) {
  Command c{.program = "/bin/sleep", .args = {"30"}, .in = Stdio::Pipe};
  auto spawned = tarvel::os::spawn(c);
  ASSERT_TRUE(spawned) << spawned.error();
  // More than a pipe holds by default, so the write must stall with part of the data still unsent.
  const std::string megabyte(1u << 20, 'x');
  const auto began = std::chrono::steady_clock::now();
  auto written = tarvel::os::write_all(spawned->in.get(), megabyte, std::chrono::milliseconds(200));
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "timed out");
  // Far above the 200 ms limit to allow for a slow machine, yet far below the 30 seconds the child
  // sleeps.
  EXPECT_LT(took, std::chrono::seconds(5));
  // Without the kill, the wait below would last until the sleep is over.
  spawned->child.kill();
  spawned->child.wait();
}

TEST(RunCaptured, CapturesBothStreamsAndTheCode) {
  auto output = tarvel::os::run_captured(shell_command("echo out; echo err >&2; exit 4"), std::chrono::seconds(10));
  ASSERT_TRUE(output) << output.error();
  EXPECT_EQ(output->out, "out\n");
  EXPECT_EQ(output->err, "err\n");
  EXPECT_EQ(output->code, 4);
  EXPECT_FALSE(output->timed_out);
}

TEST(RunCaptured, KillsAChildThatOutstaysItsTime) {
  // `exec` turns the shell itself into the sleep, so killing the child leaves no second process
  // that would hold the output pipes open.
  Command c = shell_command("echo started; exec sleep 30");
  const auto began = std::chrono::steady_clock::now();
  auto output = tarvel::os::run_captured(c, std::chrono::milliseconds(300));
  ASSERT_TRUE(output) << output.error();
  EXPECT_TRUE(output->timed_out);
  EXPECT_FALSE(output->code);
  // What the child wrote before it was killed is kept.
  EXPECT_EQ(output->out, "started\n");
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
}

TEST(OsRules, TaskkillArguments) {
  EXPECT_EQ(tarvel::os::taskkill_arguments(4242), (std::vector<std::string>{"/PID", "4242", "/T", "/F"}));
  // Zero gets no special treatment; the number is written out like any other.
  EXPECT_EQ(tarvel::os::taskkill_arguments(0), (std::vector<std::string>{"/PID", "0", "/T", "/F"}));
}

TEST(OsRules, HomeFolderForAChild) {
  struct Case {
    tarvel::os::Env env;
    std::string folder;
  } cases[] = {
      {{{"HOME", "/home/a"}, {"USERPROFILE", "C:\\Users\\a"}}, "/home/a"},
      {{{"USERPROFILE", "C:\\Users\\a"}}, "C:\\Users\\a"},
      {{}, "/fallback"},
      {{{"HOME", ""}}, ""},  // set, even if empty
  };
  // HOME wins over USERPROFILE, and the fallback counts only when neither is set. An empty HOME is
  // therefore returned as it is and not replaced.
  for (const auto& c : cases) EXPECT_EQ(tarvel::os::home_or(c.env, "/fallback"), c.folder);
}
