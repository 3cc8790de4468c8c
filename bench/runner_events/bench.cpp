// Runner event throughput: how many event lines per second go from the runner's standard output
// to the shell's emit, against `cat` pushing the same bytes through a pipe.
//
// 1. The fixture's output is captured to a file once.
// 2. cat: `cat <file>` through a pipe; this program reads it and counts lines, from the first
//    byte to the end.
// 3. app: the supervisor runs the fixture as the runner; the stand-in application does what the
//    window shell's emit does (the payload written out as JSON, queued, drained in batches by
//    another thread, as the main loop would). Timed from the first event handed to emit to the
//    last; every event is checked to arrive once and in order.
//
// On Windows `cmd /c type` stands for cat, and Node is found on PATH (NODE names the program).
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "os/process.h"
#include "shell/event_queue.h"
#include "shell/autostart.h"
#include "shell/deep_links.h"
#include "shell/shell.h"
#include "sidecar.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using shell::Json;

namespace {

class BenchApp final : public shell::App {
 public:
  explicit BenchApp(size_t expected)
      : expected_(expected), links_("bench", "bench", {}), autostart_("bench", "bench", "/bin/true") {
    drainer_ = std::thread([this] {
      while (!stop_) {
        drained_ += queue_.take().size();
        std::this_thread::sleep_for(std::chrono::milliseconds(4));  // about one frame's worth of events per drain
      }
    });
  }
  ~BenchApp() override {
    stop_ = true;
    drainer_.join();
  }

  void emit(std::string_view name, const Json& payload) override {
    // As the window shell does it.
    queue_.push(std::string(name), payload.dump(-1, ' ', false, Json::error_handler_t::replace));
    if (name != tarvel::kRunnerEvent) return;
    const auto now = Clock::now();
    if (events_ == 0) first_ = now;
    const int64_t seq = payload.value("seq", int64_t(-1));
    if (seq != static_cast<int64_t>(events_)) out_of_order_++;
    if (++events_ == expected_) {
      std::lock_guard guard(lock_);
      last_ = now;
      done_.notify_all();
    }
  }
  void post(std::function<void()> fn) override { fn(); }
  void show_window(std::string_view) override {}
  void hide_window(std::string_view) override {}
  void exit(int) override {}
  void relaunch(std::string) override {}
  const shell::Config& config() const override { return config_; }
  shell::DeepLinks& deep_links() override { return links_; }
  shell::Autostart& autostart() override { return autostart_; }
  std::string data_folder() const override { return {}; }
  bool has_window(std::string_view) const override { return false; }
  void on_close_requested(std::string_view, std::function<bool()>) override {}
  int run(shell::ExitHandler) override { return 0; }

  bool wait_done(std::chrono::seconds limit) {
    std::unique_lock guard(lock_);
    return done_.wait_for(guard, limit, [&] { return events_ >= expected_; });
  }

  size_t expected_;
  std::atomic<size_t> events_{0};
  size_t out_of_order_ = 0;
  Clock::time_point first_, last_;
  std::atomic<size_t> drained_{0};

 private:
  std::mutex lock_;
  std::condition_variable done_;
  shell::EventQueue queue_{shell::DeliveryForm::json_value, 2000000};  // as the Linux shell queues
  std::atomic<bool> stop_{false};
  std::thread drainer_;
  shell::Config config_;
  shell::DeepLinks links_;
  shell::Autostart autostart_;
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

long read_some(int fd, char* buffer, size_t size) {
#ifdef _WIN32
  return ::_read(fd, buffer, static_cast<unsigned>(size));
#else
  return ::read(fd, buffer, size);
#endif
}

// A fresh folder of our own under the temporary folder.
fs::path make_temp_dir() {
  const auto base = fs::temp_directory_path();
  for (unsigned attempt = 0;; ++attempt) {
    const auto dir = base / ("runner-events-" + std::to_string(Clock::now().time_since_epoch().count() % 1000000007) + "-" +
                             std::to_string(attempt));
    std::error_code ec;
    if (fs::create_directory(dir, ec)) return dir;
    if (ec || attempt > 100) throw fs::filesystem_error("temporary folder", dir, ec);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const size_t lines = argc > 1 ? std::stoul(argv[1]) : 1000000;
#ifdef _WIN32
  // The build copies the fixture beside the program, so the folder can be taken to a Windows machine.
  const fs::path fixture = fs::absolute(fs::path(argv[0])).parent_path() / "emit_lines.js";
  std::string node = "node.exe";
#else
  const fs::path fixture = fs::canonical(fs::path(BENCH_DIR) / "emit_lines.js");
  std::string node = "/usr/bin/node";
#endif
  if (const char* n = std::getenv("NODE")) node = n;

  const fs::path dir = make_temp_dir();
  fs::create_directories(dir / "app/runner/client");
  fs::create_directories(dir / "exe");
  fs::create_directories(dir / "home");
  fs::copy_file(fixture, dir / "app/runner/client/cli.js");

  tarvel::os::Env env = tarvel::os::current_env();
  env["HOME"] = (dir / "home").string();
  env["LINES"] = std::to_string(lines);
#ifdef _WIN32
  // Symbolic links need a privilege on Windows: the supervisor finds Node on PATH instead of
  // as the runtime beside the program.
  if (const auto folder = fs::path(node).parent_path(); !folder.empty()) {
    std::string key = "PATH";  // Windows spells it as it likes ("Path")
    for (const auto& [name, value] : env) {
      if (_stricmp(name.c_str(), "PATH") == 0) key = name;
    }
    env[key] = folder.string() + ";" + env[key];
  }
#else
  fs::create_symlink(node, dir / "exe/bun");
#endif

  // 1. The bytes.
  {
    tarvel::os::Command make{.program = node, .args = {fixture.string(), "--exit"}, .env = env};
    auto output = tarvel::os::run_captured(make, std::chrono::minutes(5));
    if (!output || output->code != 0) {
      std::fprintf(stderr, "the fixture failed\n");
      return 1;
    }
    std::ofstream(dir / "lines.jsonl", std::ios::binary) << output->out;
    std::printf("fixture: %zu lines, %.1f MB\n", lines, output->out.size() / 1e6);
  }

  // 2. cat through a pipe.
  double cat_rate = 0;
  {
#ifdef _WIN32
    tarvel::os::Command cat{.program = "cmd.exe", .args = {"/c", "type", (dir / "lines.jsonl").string()}, .env = env,
                            .out = tarvel::os::Stdio::Pipe};
#else
    tarvel::os::Command cat{.program = "/bin/cat", .args = {(dir / "lines.jsonl").string()}, .env = env,
                            .out = tarvel::os::Stdio::Pipe};
#endif
    auto spawned = tarvel::os::spawn(cat);
    if (!spawned) return 1;
    std::vector<char> buffer(1 << 16);
    size_t counted = 0;
    Clock::time_point first{};
    for (;;) {
      const long n = read_some(spawned->out.get(), buffer.data(), buffer.size());
      if (n <= 0) break;
      if (counted == 0 && first == Clock::time_point{}) first = Clock::now();
      for (long i = 0; i < n; ++i) counted += buffer[i] == '\n';
    }
    const auto last = Clock::now();
    spawned->child.wait();
    cat_rate = counted / seconds(last - first);
    std::printf("cat: %zu lines in %.3f s = %.0f lines/s\n", counted, seconds(last - first), cat_rate);
  }

  // 3. The supervisor.
  double app_rate = 0;
  int status = 0;
  {
    BenchApp app(lines);
    tarvel::Supervisor::Options options;
    options.environment = [&] { return env; };
    options.settings = [] { return Json::object(); };
    options.places = [&](const shell::App&) {
      return tarvel::git::Places{(dir / "app").string(), "", (dir / "exe").string()};
    };
    auto supervisor = std::make_shared<tarvel::Supervisor>(options);
    const auto began = Clock::now();
    if (auto started = supervisor->start(app); !started) {
      std::fprintf(stderr, "start failed: %s\n", started.error().c_str());
      return 1;
    }
    const bool done = app.wait_done(std::chrono::seconds(120));
    supervisor->stop();
    supervisor->wait_for_threads(std::chrono::seconds(10));
    if (!done || app.out_of_order_) {
      std::fprintf(stderr, "app: %zu of %zu events, %zu out of order\n", app.events_.load(), lines, app.out_of_order_);
      status = 1;
    }
    app_rate = lines / seconds(app.last_ - app.first_);
    std::printf("app: %zu lines in %.3f s = %.0f lines/s (%.3f s from start)\n", lines, seconds(app.last_ - app.first_),
                app_rate, seconds(app.last_ - began));
  }
  std::printf("ratio app/cat: %.3f\n", app_rate / cat_rate);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return status;
}
