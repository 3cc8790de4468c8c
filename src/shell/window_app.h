#pragma once
// What every backend's App has in common: the configuration and the command tables, the links
// and autostart facilities, the page's HTTP client and files, the bridge and the event pump, and
// how the program ends (an exit asked for from any thread, the exit handler run once, a successor
// to start). A backend adds its window, its web view and its event loop.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/assets.h"
#include "shell/autostart.h"
#include "shell/bridge.h"
#include "shell/deep_links.h"
#include "shell/event_pump.h"
#include "shell/http.h"
#include "shell/shell.h"

namespace shell {

class WindowApp : public App {
 public:
  // `evaluate` runs a script in the backend's page, for the event pump.
  WindowApp(Config config, CommandTable commands, EventPump::Evaluate evaluate,
            DeliveryForm form = DeliveryForm::json_string);

  void set_managed(std::unordered_map<std::type_index, std::any> managed) { managed_ = std::move(managed); }

  // ---- App
  void emit(std::string_view event, const Json& payload) override;
  void emit_json(std::string_view event, std::string payload_json) override;
  void post(std::function<void()> fn) override;
  void exit(int code) override;
  void relaunch(std::string program) override;
  const Config& config() const override { return config_; }
  DeepLinks& deep_links() override { return deep_links_; }
  Autostart& autostart() override { return autostart_; }
  std::string data_folder() const override;
  void on_close_requested(std::string_view label, std::function<bool()> handler) override;

 protected:
  // Main thread: ends the backend's event loop, so that run() returns to its caller.
  virtual void quit_loop() = 0;

  // Ends the event loop with `code` (main thread); the exit handler runs once run() sees it end.
  void end_loop(int code);
  // The exit handler, once, whichever way the program ends (main thread).
  void run_exit_handler();
  // A later launch handed over (main thread): the links facility looks at it first, then the
  // application.
  void take_launch(const SecondInstanceHandler& handler, const std::vector<std::string>& args, const std::string& cwd);

  Config config_;
  CommandTable commands_;
  CommandTable operations_;
  DeepLinks deep_links_;
  Autostart autostart_;
  HttpClient http_;
  AssetTable assets_;
  Bridge bridge_;
  EventPump events_;
  ExitHandler on_exit_;
  bool exit_requested_ = false;
  bool exit_handled_ = false;
  std::optional<std::string> relaunch_;
  int exit_code_ = 0;
  std::function<bool()> close_handler_;
};

}  // namespace shell
