/*
 * Answers the page's queries about login autostart and switches it on or off through the
 * application's autostart object. Setting it reads the state, changes it only where needed, then
 * reads it again, so the page normally gets the resulting state and not an echo of its request.
 */
#include "commands/autostart_commands.h"

#include "commands/commands.h"
#include "shell/autostart.h"
#include "shell/log.h"
#include "shell/shell.h"

namespace tarvel {

using shell::App;
using shell::ArgType;
using shell::Json;

namespace {
constexpr const char* kTarget = "tarvel_desktop_lib::commands";
}

std::vector<shell::Command> autostart_commands() {
  std::vector<shell::Command> commands;
  commands.push_back({"autostart_status", {}, [](App& app, const Json&) -> shell::CommandResult {
               // A failing query counts as not enabled.
               return app.autostart().is_enabled().value_or(false);
             }});
  commands.push_back({"set_autostart", {{"enabled", ArgType::Boolean}}, [](App& app, const Json& args) -> shell::CommandResult {
               const bool enabled = args["enabled"].get<bool>();
               auto& autostart = app.autostart();
               const auto current = autostart.is_enabled();
               // An unreadable state counts as off here, so enabling is still tried; disabling
               // needs a state known to be on, so after a failed query it does nothing.
               if (enabled && (!current || !*current)) {
                 if (auto ok = autostart.enable(); !ok) return std::unexpected("autostart enable: " + ok.error());
               } else if (!enabled && current && *current) {
                 if (auto ok = autostart.disable(); !ok) return std::unexpected("autostart disable: " + ok.error());
               }
               const auto after = autostart.is_enabled();
               if (!after) shell::log::debug(kTarget, "autostart query failed: {}", after.error());
               // The requested value stands in when the second query fails, so the command still
               // succeeds.
               return after.value_or(enabled);
             }});
  return commands;
}

void register_autostart_commands(shell::Builder& b) {
  for (auto& command : autostart_commands()) b.command(std::move(command));
}

}  // namespace tarvel
