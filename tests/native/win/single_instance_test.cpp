// Single instance on Windows between real processes: this test program is the running instance,
// its main thread pumping its messages (or not, when it plays a hung one), and
// tests/fixtures/win/instance_launch.cpp, or the program itself, is the later launch.
#include <windows.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "config.h"
#include "os/process.h"
#include "os/win32/wide.h"
#include "shell/log.h"
#include "shell/main_thread.h"
#include "shell/win32/single_instance.h"
#include "win/support.h"

namespace {

namespace fs = std::filesystem;
namespace os = tarvel::os;
namespace win32 = shell::win32;
using namespace std::chrono_literals;
using shell::HandOver;
using tarvel::os::win32::narrow;
using testsupport::TempDir;

fs::path beside_tests(const char* name) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  return fs::path(self).parent_path() / name;
}

std::string utf8(const fs::path& path) { return narrow(path.wstring()); }

os::Command command_for(const fs::path& program, std::vector<std::string> args) {
  os::Command command;
  command.program = utf8(program);
  command.args = std::move(args);
  command.env = os::current_env();
  return command;
}

os::Command launch(const std::string& identifier, std::chrono::milliseconds wait, std::vector<std::string> more = {}) {
  std::vector<std::string> args{"launch", identifier, std::to_string(wait.count())};
  args.insert(args.end(), more.begin(), more.end());
  return command_for(beside_tests(INSTANCE_LAUNCH), std::move(args));
}

using Run = std::future<std::expected<os::Output, std::string>>;

Run run_in_background(os::Command command) {
  return std::async(std::launch::async, [command = std::move(command)] { return os::run_captured(command, 30s); });
}

// A child's output as lines end in this program ("\r\n" in a Windows text stream).
std::string text_of(const std::string& output) {
  std::string text;
  for (size_t i = 0; i < output.size(); ++i) {
    if (!(output[i] == '\r' && i + 1 < output.size() && output[i + 1] == '\n')) text += output[i];
  }
  return text;
}

bool ready(const Run& run) { return run.wait_for(0s) == std::future_status::ready; }

// Runs this thread's messages and posted tasks until `done` holds: what the running instance's
// main loop does. False when `limit` passes first.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (done()) return true;
    shell::run_main_once();
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);  // until a message comes, or a look again
  }
}

struct Received {
  HandOver hand_over;
  DWORD thread;
};

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shell::mark_main_thread();
    id_ = std::string("com.example.instance.") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  // Becomes the running instance of `id_`, listening or not yet.
  void become_primary(bool listening = true) {
    auto acquired = win32::SingleInstance::acquire(id_, win32::this_launch());
    ASSERT_TRUE(acquired) << acquired.error();
    ASSERT_NE(*acquired, nullptr) << "this process did not become the running instance";
    primary_ = std::move(*acquired);
    if (listening) listen();
  }
  void listen() {
    primary_->listen([this](HandOver h) { received_.push_back({std::move(h), GetCurrentThreadId()}); });
  }

  std::string id_;
  std::unique_ptr<win32::SingleInstance> primary_;
  std::vector<Received> received_;
};

TEST(HandOverMessage, RoundTripsEveryArgumentAsItWas) {
  const HandOver h{{"C:\\Program Files\\App\\app.exe", "tarvel://enroll?code=X&y=%20", "", "say \"hi\"", "Grüße ✓ 日本 😀"},
                   "C:\\Users\\Zoë\\Arbeit"};
  const std::string message = win32::encode_hand_over(h, "12-3");
  const auto back = win32::decode_hand_over(win32::kHandOverTag, message.data(), message.size());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->hand_over.args, h.args);
  EXPECT_EQ(back->hand_over.cwd, h.cwd);
  EXPECT_EQ(back->token, "12-3");
}

TEST(InstanceNames, TheMutexIsTheUsersOwnInTheSessionAndABadIdentifierNamesNothing) {
  const auto name = win32::instance_mutex_name("com.example.app");
  ASSERT_TRUE(name) << name.error();
  const std::string text = narrow(*name);
  EXPECT_TRUE(text.starts_with("Local\\com.example.app-S-1-")) << text;
  const auto window_class = win32::instance_window_class("com.example.app");
  ASSERT_TRUE(window_class);
  EXPECT_EQ(narrow(*window_class), text.substr(6) + "-instance");
  for (const std::string& bad : std::vector<std::string>{"", "com\\example", std::string(129, 'a')}) {
    const auto refused = win32::instance_mutex_name(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error(), "the identifier \"" + bad + "\" cannot name a single instance");
  }
}

TEST_F(SingleInstanceTest, ASecondLaunchHandsItsArgumentsAndFolderToTheFirstsMainThreadAndEnds) {
  become_primary();
  TempDir dir;
  const fs::path folder = dir.path() / fs::path(L"Arbeitsordner \u00fc \u2713");
  fs::create_directories(folder);
  const std::vector<std::string> more{"tarvel://enroll?code=AbC-123&next=%2Fhome", "Grüße aus Köln ✓ 日本語 😀", "",
                                      "say \"hi\"", "trailing\\"};
  auto command = launch(id_, 10s, more);
  command.cwd = utf8(folder);
  std::vector<std::string> expected{command.program};
  expected.insert(expected.end(), command.args.begin(), command.args.end());

  auto second = run_in_background(command);
  ASSERT_TRUE(pump_until([&] { return ready(second) && !received_.empty(); }));
  const auto output = second.get();
  ASSERT_TRUE(output) << output.error();
  EXPECT_EQ(output->code, 0) << output->err;
  EXPECT_EQ(output->err, "");
  ASSERT_EQ(received_.size(), 1u);
  EXPECT_EQ(received_[0].hand_over.args, expected);
  EXPECT_EQ(received_[0].hand_over.cwd, utf8(folder));
  EXPECT_EQ(received_[0].thread, GetCurrentThreadId()) << "the handler ran off the main thread";
}

// Anything else that reaches the window is refused for what it is, and the running instance
// takes the next real launch as if nothing had happened.
TEST_F(SingleInstanceTest, MalformedMessagesAreRefusedAndTheRunningInstanceKeepsWorking) {
  become_primary();
  const std::string good = win32::encode_hand_over({{"C:\\app.exe", "tarvel://open/x"}, "C:\\"}, "0-0");
  const auto tag = win32::kHandOverTag;
  const std::string malformed = "ignored a malformed hand-over: ";
  struct Case {
    const char* what;
    std::uintptr_t tag;
    std::string bytes;  // empty: no data at all
    std::string logged;
  } cases[] = {
      {"another tag", tag + 1, good, malformed + "not a hand-over (tag 0x54484f32)"},
      {"no data", tag, "", malformed + "no data"},
      {"more than a hand-over may have", tag, good + std::string(win32::kMaxHandOverBytes + 1 - good.size(), ' '),
       malformed + fmt::format("{} bytes, more than {}", win32::kMaxHandOverBytes + 1, win32::kMaxHandOverBytes)},
      {"cut short", tag, good.substr(0, good.size() / 2), malformed + "not a JSON object"},
      {"not JSON", tag, "hello, instance", malformed + "not a JSON object"},
      {"a JSON array", tag, R"(["C:\\app.exe"])", malformed + "not a JSON object"},
      {"ill-formed UTF-8", tag, "{\"v\":1,\"args\":[\"\xff\xfe\"],\"cwd\":\"C:\\\\\",\"token\":\"0-0\"}",
       malformed + "not a JSON object"},
      {"nested deeper than a hand-over", tag, R"({"v":1,"args":[["x"]],"cwd":"C:\\","token":"0-0"})",
       malformed + "nested too deeply"},
      {"no version", tag, R"({"args":[],"cwd":"C:\\","token":"0-0"})", malformed + "no version"},
      {"another version", tag, R"({"v":2,"args":[],"cwd":"C:\\","token":"0-0"})", malformed + "version 2, not 1"},
      {"an argument that is no text", tag, R"({"v":1,"args":["a",1],"cwd":"C:\\","token":"0-0"})",
       malformed + "an argument that is not a text"},
      {"no working folder", tag, R"({"v":1,"args":[],"token":"0-0"})", malformed + "no working folder"},
      {"a token naming another object", tag, R"({"v":1,"args":[],"cwd":"C:\\","token":"..\\Global\\x"})",
       malformed + "no valid token"},
      // Well-formed, from a launch that has stopped waiting and taken its token back.
      {"a token nobody holds", tag, good, "a second launch gave up before its hand-over was taken; ignored"},
  };
  TempDir dir;
  std::vector<std::string> args{"send", id_};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const fs::path file = dir / ("case-" + std::to_string(i));
    testsupport::write_file(file, cases[i].bytes);
    args.push_back(std::to_string(cases[i].tag));
    args.push_back(cases[i].bytes.empty() ? "none" : utf8(file));
  }

  shell::log::init("shell::single_instance=warn", nullptr, nullptr);
  testing::internal::CaptureStderr();
  auto sender = run_in_background(command_for(beside_tests(INSTANCE_LAUNCH), args));
  const bool sent = pump_until([&] { return ready(sender); });
  const std::string logged = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(sent);
  const auto output = sender.get();
  ASSERT_TRUE(output) << output.error();
  ASSERT_EQ(output->code, 0) << output->err;
  std::string answers;
  for (size_t i = 0; i < std::size(cases); ++i) answers += "0\n";
  EXPECT_EQ(text_of(output->out), answers) << "each message must be answered as not taken";
  size_t at = 0;
  for (const auto& c : cases) {
    const size_t found = logged.find(c.logged, at);
    EXPECT_NE(found, std::string::npos) << c.what << ": no \"" << c.logged << "\" in order in:\n" << logged;
    if (found != std::string::npos) at = found + c.logged.size();
  }
  EXPECT_TRUE(received_.empty()) << "a refused message reached the handler";

  auto second = run_in_background(launch(id_, 10s, {"tarvel://open/after"}));
  ASSERT_TRUE(pump_until([&] { return ready(second) && !received_.empty(); }));
  const auto after = second.get();
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->code, 0) << after->err;
  ASSERT_EQ(received_.size(), 1u);
  EXPECT_EQ(received_[0].hand_over.args.back(), "tarvel://open/after");
}

// The running instance's thread does not pump its messages (it is blocked here, waiting for the
// launch itself): the launch gives up after its answer time-out, says why, and ends with an
// error. The message it left behind is never acted on, even once the thread runs again.
TEST_F(SingleInstanceTest, AHungRunningInstanceIsGivenUpOnWithinTheTimeoutAndGetsNothing) {
  become_primary();
  shell::run_main_once();
  const auto began = std::chrono::steady_clock::now();
  const auto output = os::run_captured(launch(id_, 10s, {"tarvel://open/late"}), 20s);  // this thread pumps nothing
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(output) << output.error();
  ASSERT_FALSE(output->timed_out) << "the launch waited on a hung instance without limit";
  EXPECT_EQ(output->code, 1);
  const DWORD pid = GetCurrentProcessId();
  EXPECT_EQ(text_of(output->err),
            fmt::format("single instance: another instance (pid {0}) is running but did not take this launch within "
                        "2 s: it may be busy or hung. Nothing was handed to it; end it (taskkill /F /PID {0}) or try "
                        "again\n",
                        pid));
  EXPECT_LT(took, win32::SingleInstance::kAnswerTimeout + 8s);

  auto next = run_in_background(launch(id_, 10s, {"marker"}));
  ASSERT_TRUE(pump_until([&] { return ready(next) && !received_.empty(); }));
  const auto marker = next.get();
  ASSERT_TRUE(marker) << marker.error();
  EXPECT_EQ(marker->code, 0) << marker->err;
  std::vector<std::string> last_arguments;
  for (const auto& r : received_) last_arguments.push_back(r.hand_over.args.back());
  EXPECT_EQ(last_arguments, std::vector<std::string>{"marker"}) << "a launch that gave up was handed over after all";
}

// A running instance that has its window but does not listen yet is starting up: a launch asks
// again until it listens, and gives up once its wait is over.
TEST_F(SingleInstanceTest, ALaunchWaitsForARunningInstanceThatIsStartingUpForABoundedTime) {
  become_primary(false);
  auto early = run_in_background(launch(id_, 500ms, {"tarvel://open/early"}));
  ASSERT_TRUE(pump_until([&] { return ready(early); }));
  const auto given_up = early.get();
  ASSERT_TRUE(given_up) << given_up.error();
  EXPECT_EQ(given_up->code, 1);
  EXPECT_EQ(text_of(given_up->err),
            "single instance: another instance is running but did not answer within 0.5 s; nothing was handed to it\n");

  auto command = launch(id_, 10s, {"tarvel://open/patient"});
  command.out = command.err = os::Stdio::Null;
  auto spawned = os::spawn(command);
  ASSERT_TRUE(spawned) << spawned.error();
  // Each try has a token of its own: once there is a second, the first was answered "not yet"
  // and the launch went on waiting.
  const std::wstring second_try =
      *win32::instance_mutex_name(id_) + L"-hand-over-" + std::to_wstring(spawned->program_pid) + L"-2";
  ASSERT_TRUE(pump_until([&] {
    HANDLE token = OpenSemaphoreW(SYNCHRONIZE, FALSE, second_try.c_str());
    if (token) CloseHandle(token);
    return token != nullptr;
  }));
  listen();
  ASSERT_TRUE(pump_until([&] { return !received_.empty() && testsupport::process_ends(spawned->program_pid, 0ms); }));
  const auto ended = spawned->child.wait();
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_EQ(ended->code, 0);
  ASSERT_EQ(received_.size(), 1u);
  EXPECT_EQ(received_[0].hand_over.args.back(), "tarvel://open/patient");
}

TEST_F(SingleInstanceTest, OnceTheRunningInstanceEndsTheNextLaunchBecomesIt) {
  become_primary();
  primary_.reset();
  const auto next = os::run_captured(launch(id_, 10s), 20s);
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->code, 3) << "the launch did not become the running instance: " << next->err;
  // And this process again, now that the launch has ended too.
  become_primary();
}

// The program itself: a second launch of it hands over before anything else (under Wine, without
// the WebView2 runtime, the first thing after would be the dialog saying that it is missing) and
// ends with 0.
TEST_F(SingleInstanceTest, ASecondLaunchOfTheProgramHandsOverAndEndsBeforeItChecksForTheWebView) {
  id_ = tarvel::kIdentifier;
  become_primary();
  const fs::path program = beside_tests("tarvel-desktop.exe");
  ASSERT_TRUE(fs::exists(program)) << program;
  auto second = run_in_background(command_for(program, {"tarvel://open/run-42"}));
  ASSERT_TRUE(pump_until([&] { return ready(second) && !received_.empty(); }));
  const auto output = second.get();
  ASSERT_TRUE(output) << output.error();
  EXPECT_FALSE(output->timed_out) << "the program went on (a dialog?) instead of handing over";
  EXPECT_EQ(output->code, 0) << output->err;
  ASSERT_EQ(received_.size(), 1u);
  EXPECT_EQ(received_[0].hand_over.args, (std::vector<std::string>{utf8(program), "tarvel://open/run-42"}));
}

}  // namespace
