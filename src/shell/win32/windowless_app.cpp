// Test builds only: the program without its window (windowless_app.h).
#include "shell/win32/windowless_app.h"

#include <windows.h>

#include <mutex>
#include <thread>

#include "shell/log.h"
#include "shell/main_thread.h"
#include "shell/win32/message_loop.h"
#include "shell/win32/single_instance.h"

namespace shell::win32 {
namespace {

std::mutex output_lock;

std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

WindowlessApp::WindowlessApp(Config config, CommandTable commands, std::unique_ptr<SingleInstance> instance)
    // No page runs the event pump's scripts: events go straight to the channel (emit_json).
    : WindowApp(std::move(config), std::move(commands), [](const std::string&, std::function<void()> done) { done(); }),
      instance_(std::move(instance)) {}

WindowlessApp::~WindowlessApp() = default;

void WindowlessApp::start(SecondInstanceHandler handler) {
  if (instance_) {
    instance_->listen([this, handler = std::move(handler)](HandOver h) { take_launch(handler, h.args, h.cwd); });
  }
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  if (!input || input == INVALID_HANDLE_VALUE) {
    log::warn("shell", "windowless: no standard input to take calls from");
    return;
  }
  // Reads until the other end closes; each whole line is one call, made on the main thread.
  std::thread([this, input] {
    std::string pending;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(input, buffer, sizeof buffer, &got, nullptr) && got > 0) {
      pending.append(buffer, got);
      for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
        std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) post([this, line = std::move(line)] { call(line); });
      }
    }
  }).detach();
}

void WindowlessApp::call(const std::string& line) {
  Json message = Json::parse(line, nullptr, false);
  if (!message.is_object() || !message.contains("id") || !message["cmd"].is_string()) {
    write_line(dump(Json{{"id", nullptr}, {"error", "a call is one line {\"id\", \"cmd\", \"args\"}: " + line}}));
    return;
  }
  const std::string id = dump(message["id"]);
  Json bridged{{"key", bridge_.key()}, {"call", {{"cmd", message["cmd"]}, {"args", message.value("args", Json())}}}};
  bridge_.receive(dump(bridged), true, [this, id](std::expected<std::string, std::string> answer) {
    if (answer) {
      write_line("{\"id\":" + id + ",\"result\":" + *answer + "}");
    } else {
      write_line("{\"id\":" + id + ",\"error\":" + dump(answer.error()) + "}");
    }
  });
}

void WindowlessApp::emit_json(std::string_view event, std::string payload_json) {
  write_line("{\"event\":" + dump(std::string(event)) + ",\"payload\":" + payload_json + "}");
}

void WindowlessApp::show_window(std::string_view label) {
  write_line(dump(Json{{"window", "show"}, {"label", std::string(label)}}));
}

void WindowlessApp::hide_window(std::string_view label) {
  write_line(dump(Json{{"window", "hide"}, {"label", std::string(label)}}));
}

int WindowlessApp::run(ExitHandler on_exit) {
  on_exit_ = std::move(on_exit);
  pump_messages_until(exit_requested_);
  run_exit_handler();
  if (relaunch_) log::warn("shell", "windowless: a relaunch of {} is not started", *relaunch_);
  return exit_code_;
}

void WindowlessApp::quit_loop() {
  post([] {});  // wakes GetMessage to see the request
}

void WindowlessApp::write_line(const std::string& line) {
  std::lock_guard guard(output_lock);
  HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  if (!output || output == INVALID_HANDLE_VALUE) return;
  const std::string text = line + "\n";
  DWORD written = 0;
  WriteFile(output, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

}  // namespace shell::win32
