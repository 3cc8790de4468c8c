/*
 * Implements what the backends share: events, work for the main thread, and the program's end.
 * Events given as JSON values are turned into text and pass through the virtual emit_json, so a
 * backend that overrides it receives both kinds. Exit and relaunch requests are posted to the main
 * thread, where end_loop records the outcome before calling the backend's quit_loop.
 */
#include "shell/window_app.h"

#include <exception>

#include "shell/log.h"
#include "shell/main_thread.h"
#include "shell/operations.h"
#include "shell/paths.h"

namespace shell {

WindowApp::WindowApp(Config config, CommandTable commands, EventPump::Evaluate evaluate, DeliveryForm form)
    : config_(std::move(config)),
      commands_(std::move(commands)),
      deep_links_(config_.identifier, config_.product_name, config_.link_schemes),
      autostart_(config_.identifier, config_.product_name, launch_path()),
      assets_(config_.assets),
      bridge_(*this, config_, commands_, operations_),
      events_(std::move(evaluate), form) {
  add_operations(operations_, OperationHost{config_,
                                            [this](std::string_view event, const Json& payload) { emit(event, payload); },
                                            http_, autostart_, deep_links_, data_folder()});
}

void WindowApp::emit(std::string_view event, const Json& payload) {
  // Invalid UTF-8 in a string becomes U+FFFD here; the default error handler would throw.
  emit_json(event, payload.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void WindowApp::emit_json(std::string_view event, std::string payload_json) {
  events_.emit(event, std::move(payload_json));
}

void WindowApp::post(std::function<void()> fn) { post_to_main(std::move(fn)); }

void WindowApp::exit(int code) {
  post([this, code] { end_loop(code); });
}

void WindowApp::relaunch(std::string program) {
  post([this, program = std::move(program)] {
    relaunch_ = program;
    end_loop(0);
  });
}

std::string WindowApp::data_folder() const { return app_data_dir(config_.identifier); }

void WindowApp::on_close_requested(std::string_view label, std::function<bool()> handler) {
  // Other labels are ignored without an error; a second handler replaces the first.
  if (label == config_.window.label) close_handler_ = std::move(handler);
}

void WindowApp::end_loop(int code) {
  // A later request overwrites the code but not relaunch_: relaunch, then exit(3), leaves both
  // set.
  exit_code_ = code;
  exit_requested_ = true;
  quit_loop();
}

void WindowApp::run_exit_handler() {
  if (exit_handled_ || !on_exit_) return;
  // Set before the call, so a handler that throws or re-enters is not run again.
  exit_handled_ = true;
  try {
    on_exit_(*this);
  } catch (const std::exception& e) {
    log::error("shell", "exit handler failed: {}", e.what());
  }
}

void WindowApp::take_launch(const SecondInstanceHandler& handler, const std::vector<std::string>& args,
                            const std::string& cwd) {
  deep_links_.inspect_launch(args);
  if (handler) handler(*this, args, cwd);
}

}  // namespace shell
