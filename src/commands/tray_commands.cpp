#include "commands/tray_commands.h"

#include "commands/commands.h"
#include "shell/shell.h"
#include "shell/update/updater.h"
#include "tray.h"

namespace tarvel {

using shell::App;
using shell::ArgType;
using shell::Json;

std::vector<shell::Command> tray_commands(std::function<std::string()> executable) {
  std::vector<shell::Command> commands;
  commands.push_back({"set_tray_attention",
                      {{"waiting", ArgType::NonNegativeInteger}},
                      [](App& app, const Json& args) -> shell::CommandResult {
                        tray::set_attention(app, args["waiting"].get<std::uint64_t>());
                        return nullptr;
                      },
                      shell::RunOn::Receiver});
  commands.push_back({"set_tray_update_state",
                      {{"available", ArgType::Boolean}, {"version", ArgType::String, false}},
                      [executable](App& app, const Json& args) -> shell::CommandResult {
                        std::optional<std::string> version;
                        if (const auto v = args.find("version"); v != args.end() && v->is_string()) {
                          version = v->get<std::string>();
                        }
                        const bool available = args["available"].get<bool>();
                        const bool installable =
                            !available || shell::update::can_install_updates(executable()).has_value();
                        const auto set = tray::set_update_state(app, available, std::move(version), installable);
                        if (!set) {
                          return std::unexpected("invalid args `version` for command `set_tray_update_state`: " +
                                                 set.error());
                        }
                        return nullptr;
                      }});
  return commands;
}

void register_tray_commands(shell::Builder& b) {
  for (auto& command : tray_commands()) b.command(std::move(command));
}

}  // namespace tarvel
