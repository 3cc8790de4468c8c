#pragma once
// Test builds only: the program without its window, driven over standard input and output
// (Config::windowless).
// Everything else starts as usual (single instance, running marker, identity, tray, the set-up
// and its commands); the page's bridge is replaced by lines of JSON:
//   in:  {"id": <any>, "cmd": "<command>", "args": {…}}       one call per line
//   out: {"id": <the call's>, "result": <JSON>} | {"id": …, "error": "<text>"}
//        {"event": "<name>", "payload": <JSON>}               whatever the program emits
//        {"window": "show" | "hide", "label": "<label>"}      what would have moved the window
// Lines that are not such a call are answered with an error and an id of null.
#include <memory>

#include "shell/commands.h"
#include "shell/shell.h"
#include "shell/window_app.h"

namespace shell::win32 {

class SingleInstance;

class WindowlessApp final : public WindowApp {
 public:
  WindowlessApp(Config config, CommandTable commands, std::unique_ptr<SingleInstance> instance);
  ~WindowlessApp() override;

  // Main thread, once set up: hands later launches to `handler` and starts reading the channel.
  void start(SecondInstanceHandler handler);

  void emit_json(std::string_view event, std::string payload_json) override;
  void show_window(std::string_view label) override;
  void hide_window(std::string_view label) override;
  bool has_window(std::string_view) const override { return false; }
  int run(ExitHandler on_exit) override;

 private:
  void quit_loop() override;
  void call(const std::string& line);
  void write_line(const std::string& line);

  std::unique_ptr<SingleInstance> instance_;
};

}  // namespace shell::win32
