// The control channel: the lines written to the runner's standard input, byte for byte as a
// real runner receives them, and the refusals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "harness.h"
#include "os/line_reader.h"

using namespace testsupport;
using namespace std::chrono_literals;

// Checks the bytes of the control channel in two stages. The plain tests compare the text builders
// with literal lines, so later tests can build lines with the same functions. The fixture tests
// then start a supervisor on a small script, wait for the event that shows the script is up, and
// write to it. What arrived is read from the script's recording or straight from its pipe. The
// remaining tests cover a runner that is absent, has closed its input or has stopped reading,
// where a call must fail with a fixed message within a bounded time.
TEST(JsonString, MinimalEscaping) {
  struct Case {
    std::string text, literal;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x0b\x1b", R"("\u000b\u001b")"},  // lowercase hexadecimal digits
      {"/ stays", R"("/ stays")"},
      {"\x7f", "\"\x7f\""},
      {"é ✓ 😀", "\"é ✓ 😀\""},
      {"\xE2\x80\xA8", "\"\xE2\x80\xA8\""},  // U+2028 as its bytes
  };
  for (const auto& c : cases) EXPECT_EQ(tarvel::json_string(c.text), c.literal) << tarvel::os::show_bytes(c.text);
}

// Keys compare as bytes, not by alphabet: in the third case "Z" (0x5A) comes before "a" (0x61),
// "a" before its extension "aa", and "é", whose first byte is 0xC3, after "z". Arrays keep their
// order, while objects inside them are sorted too.
TEST(CompactSorted, KeysInByteOrderAtEveryDepth) {
  struct Case {
    Json value;
    std::string text;
  } cases[] = {
      {Json::parse(R"({"op":"list","harness":"claude"})"), R"({"harness":"claude","op":"list"})"},
      {Json::parse(R"({"b":{"z":1,"a":[{"y":true,"x":null}]},"a":[]})"), R"({"a":[],"b":{"a":[{"x":null,"y":true}],"z":1}})"},
      {Json::parse(R"({"é":1,"z":2,"Z":3,"aa":4,"a":5})"), R"({"Z":3,"a":5,"aa":4,"z":2,"é":1})"},
      {Json::parse(R"([1,-2,18446744073709551615,-9223372036854775808,1.5,0.1,1e300,2.0])"),
       R"([1,-2,18446744073709551615,-9223372036854775808,1.5,0.1,1e+300,2.0])"},
      {Json::parse(R"({"s":"a\"b\\c\nd\u0001"})"), R"({"s":"a\"b\\c\nd\u0001"})"},
      {Json::parse(R"({"k\"ey":"v"})"), R"({"k\"ey":"v"})"},
      {Json::parse("{}"), "{}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tarvel::compact_sorted(c.value), c.text);
    // Text equality alone would accept an expected literal that lost something. Parsing it back
    // shows, for instance, that 18446744073709551615 stays an exact integer.
    EXPECT_EQ(Json::parse(tarvel::compact_sorted(c.value)), c.value) << "the value must survive";
  }
}

// The caller's own "cmd" never gets through: the second case sends "x" and the line says
// "native_sessions". The operation must match exactly, so "LIST" and "list " with a trailing space
// are refused and quoted in the error. A missing or non-string "op" leaves the quoted part empty.
TEST(NativeSessionsLine, CheckedAndWrittenWithCmdSet) {
  struct Case {
    Json request;
    std::string result;  // the line, or the error text
    // Tells which side of the outcome `result` is compared with: the line when true, the error
    // text when false.
    bool ok;
  } cases[] = {
      {Json::parse(R"({"op":"list","harness":"claude"})"), "{\"cmd\":\"native_sessions\",\"harness\":\"claude\",\"op\":\"list\"}\n", true},
      {Json::parse(R"({"op":"read","id":"abc","cmd":"x"})"), "{\"cmd\":\"native_sessions\",\"id\":\"abc\",\"op\":\"read\"}\n", true},
      {Json::parse(R"({"op":"live","requestId":"r1","limit":20})"),
       "{\"cmd\":\"native_sessions\",\"limit\":20,\"op\":\"live\",\"requestId\":\"r1\"}\n", true},
      {Json::parse(R"({"op":"LIST"})"), "unknown native session operation: LIST", false},
      {Json::parse(R"({"op":7})"), "unknown native session operation: ", false},
      {Json::parse(R"({"id":"abc"})"), "unknown native session operation: ", false},
      {Json::parse(R"({"op":"list "})"), "unknown native session operation: list ", false},
      {Json::parse(R"(["op","list"])"), "a native session request must be an object", false},
      {Json("list"), "a native session request must be an object", false},
      {Json(nullptr), "a native session request must be an object", false},
  };
  for (const auto& c : cases) {
    const auto line = tarvel::native_sessions_line(c.request);
    // Has to be an ASSERT, because the next line reads the value or the error according to `c.ok`
    // and must not read the side that isn't there.
    ASSERT_EQ(bool(line), c.ok) << c.request.dump();
    EXPECT_EQ(c.ok ? *line : line.error(), c.result) << c.request.dump();
  }
}

TEST(ControlLines, FixedShapes) {
  EXPECT_EQ(tarvel::harness_line("claude_auth_status", "claude"), "{\"cmd\":\"claude_auth_status\",\"harness\":\"claude\"}\n");
  EXPECT_EQ(tarvel::login_submit_line("a\"b"), "{\"cmd\":\"claude_login_submit\",\"code\":\"a\\\"b\"}\n");
  EXPECT_EQ(tarvel::cancel_line("job-1"), "{\"cmd\":\"cancel\",\"jobId\":\"job-1\"}\n");
  struct Case {
    Json args;
    std::string harness;
  } cases[] = {{Json::object(), "claude"}, {{{"harness", nullptr}}, "claude"}, {{{"harness", "codex"}}, "codex"}};
  // An absent harness and an explicit null both fall back to "claude"; a string is passed through.
  for (const auto& c : cases) EXPECT_EQ(tarvel::harness_argument(c.args), c.harness) << c.args.dump();
}

// Adds nothing to the fixture; it gives these tests their own suite name. The supervisor, the
// recorded events in `app` and the script's folders are inherited.
class Control : public RunnerTest {};

// Mixes lines from the builders with one sent through native_sessions_request, so both ways in are
// shown to end in the same stream and in the order of the calls.
TEST_F(Control, LinesReachTheRunnerByteForByte) {
  use("record.sh");
  make();
  ASSERT_TRUE(supervisor->start(app));
  ASSERT_TRUE(app.wait_for_event_type("ready", 10s));
  const std::string lines[] = {
      tarvel::harness_line("claude_auth_status", tarvel::harness_argument(Json::object())),
      tarvel::harness_line("claude_login_start", tarvel::harness_argument(Json{{"harness", nullptr}})),
      tarvel::login_submit_line("co\"de\\ with\nnewline"),
      tarvel::harness_line("claude_logout", "opencode"),
      tarvel::cancel_line("job-7"),
  };
  // Used just for its length, to know when to stop waiting. The final comparison is against
  // literals, so a mistake in a builder can't hide by appearing on both sides.
  std::string expected;
  for (const auto& line : lines) {
    ASSERT_TRUE(supervisor->write_control(line));
    expected += line;
  }
  ASSERT_TRUE(supervisor->native_sessions_request(Json::parse(R"({"op":"read","id":"abc","cmd":"x"})")));
  expected += "{\"cmd\":\"native_sessions\",\"id\":\"abc\",\"op\":\"read\"}\n";
  // A successful write means the pipe took the bytes, not that the script has recorded them, hence
  // the polling. With >= surplus bytes also end the wait, and then fail the comparison below.
  ASSERT_TRUE(eventually([&] { return read_file(setup->out / "stdin").size() >= expected.size(); }, 5s));
  EXPECT_EQ(read_file(setup->out / "stdin"),
            "{\"cmd\":\"claude_auth_status\",\"harness\":\"claude\"}\n"
            "{\"cmd\":\"claude_login_start\",\"harness\":\"claude\"}\n"
            "{\"cmd\":\"claude_login_submit\",\"code\":\"co\\\"de\\\\ with\\nnewline\"}\n"
            "{\"cmd\":\"claude_logout\",\"harness\":\"opencode\"}\n"
            "{\"cmd\":\"cancel\",\"jobId\":\"job-7\"}\n"
            "{\"cmd\":\"native_sessions\",\"id\":\"abc\",\"op\":\"read\"}\n");
}

// Four threads share one supervisor without any locking of their own. The order between writers is
// left open; what must hold is that each line arrives whole and none is lost.
TEST_F(Control, ConcurrentWritersNeverInterleaveWithinALine) {
  use("record.sh");
  make();
  ASSERT_TRUE(supervisor->start(app));
  ASSERT_TRUE(app.wait_for_event_type("ready", 10s));
  constexpr int kWriters = 4, kLines = 200;
  const std::string payload(3000, 'p');  // lines bigger than one atomic pipe write
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // The writer's number is captured by copy because the loop changes `w` while the threads are
    // already running.
    writers.emplace_back([&, w] {
      for (int i = 0; i < kLines; ++i) {
        EXPECT_TRUE(supervisor->write_control(tarvel::login_submit_line(std::to_string(w) + ":" + payload)));
      }
    });
  }
  for (auto& t : writers) t.join();
  // One length serves for all the lines because the writer numbers 0 to 3 are one digit each. A
  // line is 3,042 bytes, so 800 of them make 2,433,600; ten or more writers would need a sum
  // instead.
  const size_t line_size = tarvel::login_submit_line("0:" + payload).size();
  ASSERT_TRUE(eventually([&] { return read_file(setup->out / "stdin").size() >= line_size * kWriters * kLines; }, 10s));
  std::stringstream in(read_file(setup->out / "stdin"));
  std::map<char, int> per_writer;
  for (std::string line; std::getline(in, line);) {
    // With exceptions turned off, a parse failure gives a discarded value, which the next line can
    // report as a test failure.
    const Json parsed = Json::parse(line, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << "a torn line";
    // The code starts with the writer's digit, so "2:ppp..." is counted under '2'.
    per_writer[parsed["code"].get<std::string>()[0]]++;
  }
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(per_writer['0' + w], kLines);
}

// kill_job writes its cancel line before the kill: by the time the runner is stopped to be killed,
// the line is waiting in its standard input. The runner here never reads; the test holds the
// pipe's reading end itself, so what the runner was given can still be read after it is gone.
TEST_F(Control, KillJobWritesTheCancelLineBeforeTheKill) {
  use("stuck.sh");
  make();
  ASSERT_TRUE(supervisor->start(app));
  ASSERT_TRUE(app.wait_for_event_type("stuck", 10s));
  const pid_t runner = static_cast<pid_t>(supervisor->last_status()->pid.value());
  // Opening the /proc entry gives the test its own open description of the same pipe. O_NONBLOCK
  // therefore doesn't change the runner's end, and the pipe with its unread bytes outlives the
  // runner for as long as this descriptor is open.
  const int in = ::open(("/proc/" + std::to_string(runner) + "/fd/0").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(in, 0) << "the runner's standard input: " << std::strerror(errno);

  // Woken as soon as the kill stops the runner's keeper, the first process it stops (or ends
  // it); then looks at the pipe.
  const pid_t keeper = tarvel::os::process_info(runner)->ppid;
  // waitid works on direct children only. Were the keeper not a child of the test process, the
  // watching thread would return at once with an error and look at the pipe too early.
  ASSERT_EQ(tarvel::os::process_info(keeper)->ppid, ::getpid());
  // Holds 0 until the watching thread has stored its thread id, which the polling below needs to
  // find that thread under /proc.
  std::atomic<pid_t> waiter{0};
  std::promise<int> waiting_at_kill;
  auto at_kill = waiting_at_kill.get_future();
  std::thread watch([&] {
    waiter = ::gettid();
    // WNOWAIT leaves the keeper's change of state in place, so this extra waiter doesn't take it
    // away from the supervisor's own wait.
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(keeper), &info, WSTOPPED | WEXITED | WNOWAIT);
    // Stays -1 if the ioctl fails, a value that can't equal the length of a line.
    int waiting = -1;
    ::ioctl(in, FIONREAD, &waiting);
    waiting_at_kill.set_value(waiting);
  });
  // Only once the watching thread sleeps in waitid can it see the very start of the kill.
  ASSERT_TRUE(eventually(
      [&] {
        if (!waiter) return false;
        const auto stat = read_file("/proc/self/task/" + std::to_string(waiter) + "/stat");
        // In the stat file the state letter follows the thread's name in parentheses; "S" is an
        // interruptible sleep, which here means it is blocked in waitid.
        return stat.find(") S ") != std::string::npos;
      },
      5s));

  const std::string line = tarvel::cancel_line("job-7");
  ASSERT_TRUE(supervisor->kill_job("job-7"));
  ASSERT_EQ(at_kill.wait_for(5s), std::future_status::ready);
  // The cancel line for "job-7" is 33 bytes. Exactly that many waiting means the whole line was
  // there and nothing else.
  EXPECT_EQ(at_kill.get(), static_cast<int>(line.size())) << "the cancel line was not in the pipe when the kill began";
  watch.join();
  std::string given(4096, '\0');
  const ssize_t n = ::read(in, given.data(), given.size());
  // An error or an empty pipe gives an empty string here, so the comparison below fails instead of
  // looking at padding bytes.
  given.resize(n > 0 ? static_cast<size_t>(n) : 0);
  EXPECT_EQ(given, line);
  ::close(in);
  ASSERT_TRUE(app.wait_for_status("running", 2, 5s)) << "a fresh runner follows";
}

// Runs the same refusals in two states, before the first start and after an exit, since the
// supervisor has to recognise both as not running.
TEST_F(Control, RefusedWhenTheRunnerIsNotRunning) {
  use("exit_once.sh");
  make([](tarvel::Supervisor::Options& o) { o.restart_delay = 60s; });  // no restart during the test
  const auto check_refused = [&](const char* when) {
    EXPECT_EQ(supervisor->write_control("{}\n").error(), "runner is not running") << when;
    EXPECT_EQ(supervisor->native_sessions_request(Json{{"op", "list"}}).error(), "runner is not running") << when;
    EXPECT_EQ(supervisor->kill_job("j1").error(), "runner is not running") << when;
    // Checking the request comes first.
    EXPECT_EQ(supervisor->native_sessions_request(Json(1)).error(), "a native session request must be an object") << when;
  };
  check_refused("never started");
  // Starting would have reported a status, so an empty list shows that the refused kill had no
  // such side effect.
  EXPECT_TRUE(app.statuses().empty()) << "kill_job touched the runner";
  ASSERT_TRUE(supervisor->start(app));
  ASSERT_TRUE(app.wait_for_status("exited", 1, 5s));
  check_refused("after its exit was noticed");
  // Three statuses had been reported by the time the exit was seen. A fourth would mean that
  // kill_job had started something.
  EXPECT_EQ(app.statuses().size(), 3u) << "kill_job touched the runner";
}

TEST_F(Control, ARunnerThatClosesItsStreamsEarly) {
  use("deaf.sh");
  make();
  ASSERT_TRUE(supervisor->start(app));
  ASSERT_TRUE(app.wait_for_event_type("deaf", 10s));
  // Both readers end at the end of their pipes; the watcher stays with the runner.
  ASSERT_TRUE(eventually([] { return runner_threads() == 1; }, 5s)) << runner_threads() << " runner threads";
  // Once nobody holds the reading end, the write fails with EPIPE, whose text is "Broken pipe".
  // This must come back as an error and not end the test program by SIGPIPE.
  EXPECT_EQ(supervisor->write_control("{\"cmd\":\"x\"}\n").error(), "write control: Broken pipe");
  EXPECT_TRUE(supervisor->running()) << "the program is still here and so is the runner";
  supervisor->stop();
  EXPECT_TRUE(app.wait_for_status("exited", 1, 2s));
}

// Callers of write_control hold the shared command threads: while the runner takes nothing, they
// are told so at once instead of each waiting out the time-out behind the others, and a line a
// time-out cut in half is finished before the next one.
TEST_F(Control, ARunnerThatStopsReadingHoldsUpNoCallerForLong) {
  use("slow_reader.sh");
  make([](tarvel::Supervisor::Options& o) { o.write_timeout = 1s; });
  ASSERT_TRUE(supervisor->start(app));
  ASSERT_TRUE(app.wait_for_event_type("ready", 10s));
  // The line is 10,040 bytes. With nothing being read, six of them (60,240) fit into 65,536 bytes
  // and the seventh doesn't, so a write is cut in the middle of a line.
  const std::string line = tarvel::login_submit_line(std::string(10000, 'x'));
  std::atomic<int> refused{0};
  const auto began = std::chrono::steady_clock::now();
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&] {
      // Eight callers with twenty lines each offer far more than the pipe can take, so each one
      // meets a refusal, returns on its first, and `refused` ends at 8.
      for (int i = 0; i < 20; ++i) {  // the pipe holds 64 KiB
        if (auto written = supervisor->write_control(line); !written) {
          EXPECT_EQ(written.error(), "write control: timed out");
          ++refused;
          return;
        }
      }
    });
  }
  for (auto& c : callers) c.join();
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(refused, 8);
  // Eight time-outs of 1 s in a row would take about 8 s. The bound of 3 s leaves room for one
  // full wait and a slow machine, but not for a queue of them.
  EXPECT_LT(took, 3s) << "the callers waited out the time-out one after another";
  const auto again = std::chrono::steady_clock::now();
  EXPECT_EQ(supervisor->write_control(line).error(), "write control: timed out");
  // 500 ms is half the time-out, so passing requires an answer given without waiting it out again.
  EXPECT_LT(std::chrono::steady_clock::now() - again, 500ms) << "a full pipe is not waited for again";

  // The runner reads again: lines go through, and it has read whole lines only.
  write_file(setup->out / "read", "");
  // Retried because the pipe may still be full just after the script is told to read. The
  // unfinished line has to go out before this one can.
  ASSERT_TRUE(eventually([&] { return supervisor->write_control("{\"cmd\":\"last\"}\n").has_value(); }, 10s));
  ASSERT_TRUE(eventually([&] { return read_file(setup->out / "stdin").ends_with("{\"cmd\":\"last\"}\n"); }, 10s));
  supervisor->stop();
  const std::string got = read_file(setup->out / "stdin");
  size_t start = 0, lines = 0;
  while (start < got.size()) {
    const size_t end = got.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    // Each piece keeps its newline, so it can be compared with a whole line. A lost tail or two
    // lines joined together would equal neither of the allowed texts.
    const std::string one = got.substr(start, end + 1 - start);
    EXPECT_TRUE(one == line || one == "{\"cmd\":\"last\"}\n") << "line " << lines << " is cut or run together";
    start = end + 1;
    ++lines;
  }
}

TEST_F(Control, ARunnerThatNeverReadsDoesNotHangTheProgram) {
  use("stuck.sh");
  // A short time-out keeps the test quick; the 5 s bound below checks that the failing write ends
  // at all.
  make([](tarvel::Supervisor::Options& o) { o.write_timeout = 300ms; });
  ASSERT_TRUE(supervisor->start(app));
  ASSERT_TRUE(app.wait_for_event_type("stuck", 10s));
  const std::string line = tarvel::login_submit_line(std::string(10000, 'x'));
  std::string error;
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < 20 && error.empty(); ++i) {  // the pipe holds 64 KiB
    if (auto written = supervisor->write_control(line); !written) error = written.error();
  }
  EXPECT_EQ(error, "write control: timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  // kill_job still gets through: its cancel line may not, the kill does.
  ASSERT_TRUE(supervisor->kill_job("j9"));
  // The second "running" can come only from a new runner, which shows that the kill went through
  // although the pipe was full.
  ASSERT_TRUE(app.wait_for_status("running", 2, 5s));
}
