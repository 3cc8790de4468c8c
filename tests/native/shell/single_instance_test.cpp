#include <gtest/gtest.h>
#include <glib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <atomic>
#include <future>
#include <thread>

#include "os/support.h"
#include "shell/linux/single_instance.h"
#include "shell/main_thread.h"
#include "test_home.h"

namespace fs = std::filesystem;
using shell::HandOver;
using shell::SingleInstance;

namespace {

// Runs the default main loop until `done` is ready or the time is up.
template <typename T>
bool pump_until(std::future<T>& done, int ms = 5000) {
  for (int i = 0; i < ms; ++i) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (done.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready) return true;
  }
  return false;
}

}  // namespace

TEST(HandOverFormat, RoundTripsAndRejectsDamage) {
  const HandOver h{{"/usr/bin/tarvel", "tarvel://enroll?x=1", "", std::string("a\0b", 3)}, "/home/u"};
  const auto bytes = shell::encode_hand_over(h);
  const auto back = shell::decode_hand_over(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->args, h.args);
  EXPECT_EQ(back->cwd, h.cwd);
  EXPECT_FALSE(shell::decode_hand_over(bytes.substr(0, bytes.size() - 1)));
  EXPECT_FALSE(shell::decode_hand_over(bytes + "x"));
  EXPECT_FALSE(shell::decode_hand_over(""));
  EXPECT_FALSE(shell::decode_hand_over(std::string("\xff\xff\xff\xff", 4)));
}

TEST(SingleInstance, SecondLaunchHandsOverArgumentsAndFolder) {
  auto primary = SingleInstance::acquire("com.example.one", {{"/bin/app"}, "/"});
  ASSERT_TRUE(primary) << primary.error();
  ASSERT_NE(*primary, nullptr);
  std::promise<HandOver> received;
  (*primary)->listen([&](HandOver h) { received.set_value(std::move(h)); });

  auto second = std::async(std::launch::async, [] {
    return SingleInstance::acquire("com.example.one", {{"/bin/app", "tarvel://enroll?a=b"}, "/tmp/work"});
  });
  ASSERT_TRUE(pump_until(second));
  auto result = second.get();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, nullptr);  // handed over, so the caller ends
  auto handed = received.get_future();
  ASSERT_TRUE(pump_until(handed));
  const HandOver h = handed.get();
  EXPECT_EQ(h.args, (std::vector<std::string>{"/bin/app", "tarvel://enroll?a=b"}));
  EXPECT_EQ(h.cwd, "/tmp/work");
}

// A running instance whose main loop is busy for longer than any time-out of the hand-over: the
// second launch waits, hands over once, and is released before the callback runs.
TEST(SingleInstance, ABusyRunningInstanceIsWaitedForAndTakesTheLaunchOnce) {
  testsupport::log_for_tests();
  testsupport::StderrCapture log;
  auto primary = SingleInstance::acquire("com.example.busy", {{"/bin/app"}, "/"});
  ASSERT_TRUE(primary && *primary);
  std::atomic<bool> returned{false};
  auto second = std::async(std::launch::async, [&returned] {
    auto r = SingleInstance::acquire("com.example.busy", {{"/bin/app", "tarvel://enroll?a=b"}, "/"});
    returned = true;
    return r;
  });
  std::vector<std::string> links;
  bool released_before_callback = false;
  std::promise<void> marker_seen;
  (*primary)->listen([&](HandOver h) {
    if (h.args.back() == "marker") return marker_seen.set_value();
    links.push_back(h.args.back());
    released_before_callback = testsupport::eventually([&] { return returned.load(); }, std::chrono::seconds(2));
  });

  // The main loop is busy elsewhere until the second launch has waited out a whole time-out of
  // its own and says it goes on waiting: a launch that gave up there would hand over again.
  const bool waited =
      log.eventually_contains("the running instance is busy; waiting for it to take this launch", std::chrono::seconds(15));
  ASSERT_TRUE(pump_until(second, 10000));
  EXPECT_TRUE(waited) << "the second launch did not wait a whole time-out: " << log.text();
  auto result = second.get();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, nullptr) << "the second launch became a primary";

  // A later launch comes after anything the second one might have handed over again.
  auto third = std::async(std::launch::async,
                          [] { return SingleInstance::acquire("com.example.busy", {{"/bin/app", "marker"}, "/"}); });
  auto seen = marker_seen.get_future();
  ASSERT_TRUE(pump_until(seen));
  EXPECT_EQ(links, std::vector<std::string>{"tarvel://enroll?a=b"});
  EXPECT_TRUE(released_before_callback);
}

TEST(SingleInstance, StaleSocketAndLockFromACrashedInstanceAreReplaced) {
  const std::string folder = SingleInstance::folder_for("com.example.stale");
  fs::create_directories(folder);
  // A socket file nobody listens on, and an unlocked lock file: what a crash leaves behind.
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = folder + "/instance.sock";
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);
  FILE* lock = std::fopen((folder + "/instance.lock").c_str(), "w");
  std::fclose(lock);

  auto primary = SingleInstance::acquire("com.example.stale", {{"/bin/app"}, "/"});
  ASSERT_TRUE(primary) << primary.error();
  EXPECT_NE(*primary, nullptr);
}

TEST(SingleInstance, MalformedHandOverIsIgnoredAndTheNextOneWorks) {
  auto primary = SingleInstance::acquire("com.example.bad", {{"/bin/app"}, "/"});
  ASSERT_TRUE(primary && *primary);
  int calls = 0;
  std::promise<void> called;
  (*primary)->listen([&](HandOver) {
    if (++calls == 1) called.set_value();
  });

  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = SingleInstance::folder_for("com.example.bad") + "/instance.sock";
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const char garbage[] = "\x05\x00\x00\x00hello";
  ASSERT_EQ(write(fd, garbage, sizeof garbage - 1), static_cast<ssize_t>(sizeof garbage - 1));
  close(fd);

  auto second = std::async(std::launch::async,
                           [] { return SingleInstance::acquire("com.example.bad", {{"/bin/app", "x"}, "/"}); });
  ASSERT_TRUE(pump_until(second));
  auto result = second.get();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, nullptr);
  auto done = called.get_future();
  ASSERT_TRUE(pump_until(done));
  EXPECT_EQ(calls, 1);
}

namespace {
size_t thread_count() {
  return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}
}  // namespace

// Connections that send nothing hold a reader each only up to a small limit; once they go, a real
// second launch (which retries while refused) is taken.
TEST(SingleInstance, ABurstOfIdleConnectionsGetsNoThreadEachAndALaunchStillGetsThrough) {
  auto primary = SingleInstance::acquire("com.example.burst", {{"/bin/app"}, "/"});
  ASSERT_TRUE(primary && *primary);
  std::promise<HandOver> received;
  (*primary)->listen([&](HandOver h) { received.set_value(std::move(h)); });
  const size_t before = thread_count();

  const std::string path = SingleInstance::folder_for("com.example.burst") + "/instance.sock";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  std::vector<int> idle;
  for (int i = 0; i < 40; ++i) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    idle.push_back(fd);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
  EXPECT_LE(thread_count(), before + 4);

  auto second = std::async(std::launch::async,
                           [] { return SingleInstance::acquire("com.example.burst", {{"/bin/app", "x"}, "/"}); });
  for (const int fd : idle) close(fd);
  ASSERT_TRUE(pump_until(second, 10000));
  auto result = second.get();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, nullptr);
  auto handed = received.get_future();
  ASSERT_TRUE(pump_until(handed));
  EXPECT_EQ(handed.get().args.back(), "x");
}

// A listener of another user on the instance's socket gets nothing: the arguments of a launch
// may hold a sign-in code.
TEST(SingleInstance, NothingIsHandedToAListenerOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs to run as root to listen as another user";
  const std::string folder = SingleInstance::folder_for("com.example.foreign");
  fs::create_directories(folder);
  const std::string path = folder + "/instance.sock";
  int ready[2], got[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(got), 0);
  const pid_t listener = fork();
  ASSERT_GE(listener, 0);
  if (listener == 0) {
    // Bound here, listening as "nobody": a peer's credentials are those it listened with.
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(2);
    if (setgid(65534) != 0 || setuid(65534) != 0 || ::listen(fd, 4) != 0) _exit(3);
    if (write(ready[1], "r", 1) != 1) _exit(4);
    const int conn = accept(fd, nullptr, nullptr);
    char buf[4096];
    ssize_t total = 0;
    for (ssize_t n; (n = read(conn, buf, sizeof buf)) > 0;) {
      total += n;
      const char ack = 1;
      if (write(conn, &ack, 1) != 1) break;  // take the launch, as a running instance would
    }
    if (write(got[1], &total, sizeof total) != sizeof total) _exit(5);
    _exit(0);
  }
  close(ready[1]);
  close(got[1]);
  char r = 0;
  ASSERT_EQ(read(ready[0], &r, 1), 1);

  auto result = SingleInstance::acquire("com.example.foreign", {{"/bin/app", "tarvel://enroll?code=SECRET"}, "/"});
  ssize_t received = -1;
  const bool reported = read(got[0], &received, sizeof received) == sizeof received;
  kill(listener, SIGKILL);
  waitpid(listener, nullptr, 0);
  close(ready[0]);
  close(got[0]);
  ASSERT_FALSE(result) << "the launch was handed to another user's listener";
  EXPECT_EQ(result.error(), "a program of another user listens on " + path + "; nothing was handed to it");
  EXPECT_TRUE(reported);
  EXPECT_EQ(received, 0);
}
