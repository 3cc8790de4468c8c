#include <gtest/gtest.h>
#include <glib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <atomic>
#include <future>
#include <thread>

#include "os/support.h"
#include "shell/linux/runtime_folder.h"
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

// A running instance that never takes the launch (stopped with SIGSTOP, hung: nobody accepts,
// nobody answers) is given up on once the wait is over, and named.
TEST(SingleInstance, AStoppedRunningInstanceIsGivenUpOnAfterTheWait) {
  auto primary = SingleInstance::acquire("com.example.stopped", {{"/bin/app"}, "/"});
  ASSERT_TRUE(primary && *primary);  // not listening yet: as if stopped
  const auto given_up = SingleInstance::acquire("com.example.stopped", {{"/bin/app", "tarvel://open/x"}, "/"},
                                                std::chrono::milliseconds(300));
  ASSERT_FALSE(given_up);
  EXPECT_EQ(given_up.error(),
            fmt::format("another instance (pid {}) is running but did not take this launch within 0.3 s: it may be "
                        "stopped or hung. Nothing was handed to it; end it (kill {}) or try again",
                        getpid(), getpid()));

  // Going on at last, it reads that launch's bytes before any later launch's, and drops them.
  std::vector<std::string> taken;
  std::promise<void> marker;
  (*primary)->listen([&](HandOver h) {
    if (h.args.back() == "marker") return marker.set_value();
    taken.push_back(h.args.back());
  });
  auto next = std::async(std::launch::async,
                         [] { return SingleInstance::acquire("com.example.stopped", {{"/bin/app", "marker"}, "/"}); });
  auto seen = marker.get_future();
  ASSERT_TRUE(pump_until(seen));
  EXPECT_EQ(taken, std::vector<std::string>{}) << "a launch that gave up was handed over after all";
}

// More launches than the socket's backlog holds, at a running instance that never takes them:
// the later ones wait in connect itself, and give up as well.
TEST(SingleInstance, LaunchesBeyondTheBacklogOfAStoppedInstanceGiveUpToo) {
  auto primary = SingleInstance::acquire("com.example.full", {{"/bin/app"}, "/"});
  ASSERT_TRUE(primary && *primary);
  std::vector<std::future<std::expected<std::unique_ptr<SingleInstance>, std::string>>> launches;
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < 24; ++i) {
    launches.push_back(std::async(std::launch::async, [] {
      return SingleInstance::acquire("com.example.full", {{"/bin/app"}, "/"}, std::chrono::milliseconds(1500));
    }));
  }
  for (auto& launch : launches) {
    ASSERT_EQ(launch.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "a launch waits without limit";
    const auto result = launch.get();
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("is running but did not take this launch within 1.5 s"), std::string::npos)
        << result.error();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
}

// The runtime folder a session hands over may be of no use: the instance then lives in a private
// folder of this user in the temporary folder, and says why.
TEST(RuntimeFolder, AnUnusableRuntimeFolderIsReplacedByAPrivateOne) {
  const fs::path root = test_home() / "runtime-cases";
  fs::create_directories(root / "tmp");
  const std::string fallback = (root / "tmp").string() + "/com.example.rt-" + std::to_string(geteuid());
  fs::create_directories(root / "file-parent");
  std::FILE* file = std::fopen((root / "a-file").c_str(), "w");
  std::fclose(file);
  std::string long_dir = (root / "long").string();
  while (long_dir.size() < 120) long_dir += "/deeper-and-deeper";
  fs::create_directories(long_dir);
  fs::create_directories(root / "theirs");
  const bool root_user = geteuid() == 0;
  if (root_user) ASSERT_EQ(chown((root / "theirs").c_str(), 65534, 65534), 0);

  struct Case {
    const char* what;
    std::string runtime;
    std::string warning;  // before "; using <fallback> instead"
  } cases[] = {
      {"too long for a socket", long_dir,
       "XDG_RUNTIME_DIR " + long_dir + ": is too long to hold a socket (" +
           std::to_string(long_dir.size() + std::string("com.example.rt").size() + std::string("instance.sock").size() + 2) +
           " bytes with the socket's name, at most 107)"},
      {"a file", (root / "a-file").string(), "XDG_RUNTIME_DIR " + (root / "a-file").string() + ": is not a folder"},
      {"missing", (root / "nowhere").string(), "XDG_RUNTIME_DIR " + (root / "nowhere").string() + ": No such file or directory"},
      {"another user's", (root / "theirs").string(),
       "XDG_RUNTIME_DIR " + (root / "theirs").string() + ": belongs to another user (uid 65534)"},
  };
  const char* saved_runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string kept = saved_runtime ? saved_runtime : "";
  setenv("TMPDIR", (root / "tmp").c_str(), 1);
  for (const auto& c : cases) {
    if (std::string(c.what) == "another user's" && !root_user) continue;
    setenv("XDG_RUNTIME_DIR", c.runtime.c_str(), 1);
    const auto folder = shell::runtime_folder("com.example.rt", "instance.sock");
    ASSERT_TRUE(folder) << c.what << ": " << folder.error();
    EXPECT_EQ(folder->path, fallback) << c.what;
    EXPECT_EQ(folder->warning, c.warning + "; using " + fallback + " instead") << c.what;
    struct stat info {};
    ASSERT_EQ(lstat(fallback.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u) << c.what;
  }

  // A second launch in the same session finds the first in the same place.
  setenv("XDG_RUNTIME_DIR", (root / "a-file").c_str(), 1);
  auto primary = SingleInstance::acquire("com.example.rt", {{"/bin/app"}, "/"});
  ASSERT_TRUE(primary && *primary) << (primary ? "" : primary.error());
  std::promise<HandOver> received;
  (*primary)->listen([&](HandOver h) { received.set_value(std::move(h)); });
  auto second = std::async(std::launch::async,
                           [] { return SingleInstance::acquire("com.example.rt", {{"/bin/app", "again"}, "/"}); });
  ASSERT_TRUE(pump_until(second));
  auto handed = received.get_future();
  ASSERT_TRUE(pump_until(handed));
  EXPECT_EQ(handed.get().args.back(), "again");
  primary->reset();

  // A fallback folder that is not this user's alone is never used.
  if (root_user) {
    const std::string squatted = (root / "tmp").string() + "/com.example.squat-" + std::to_string(geteuid());
    fs::create_directories(squatted);
    ASSERT_EQ(chown(squatted.c_str(), 65534, 65534), 0);
    const auto refused = shell::runtime_folder("com.example.squat", "instance.sock");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "XDG_RUNTIME_DIR " + (root / "a-file").string() + ": is not a folder; and " + squatted +
                                   ", the folder used instead, belongs to another user (uid 65534)");
  }
  // A usable runtime folder is used as it is, without a word.
  setenv("XDG_RUNTIME_DIR", kept.c_str(), 1);
  const auto usual = shell::runtime_folder("com.example.rt", "instance.sock");
  ASSERT_TRUE(usual);
  EXPECT_EQ(usual->path, kept + "/com.example.rt");
  EXPECT_FALSE(usual->warning);
  unsetenv("TMPDIR");
}
