#include "commands/commands.h"
#include "window.h"
#include "shell/shell.h"
#include "sidecar.h"

namespace tarvel {

using shell::App;
using shell::Json;

void register_window_commands(shell::Builder& b) {
  b.command({"show_window", {}, [](App& app, const Json&) -> shell::CommandResult {
               show_main_window(app);
               return nullptr;
             }});
  b.command({"hide_window", {}, [](App& app, const Json&) -> shell::CommandResult {
               hide_main_window(app);
               return nullptr;
             }});
  b.command({"quit_app", {}, [](App& app, const Json&) -> shell::CommandResult {
               if (auto supervisor = app.state<Supervisor>()) supervisor->stop();
               exit_program(app, 0);
               return nullptr;
             }});
}

}  // namespace tarvel
