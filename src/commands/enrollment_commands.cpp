#include "commands/enrollment_commands.h"

#include "commands/chat_token.h"
#include "commands/commands.h"
#include "commands/enroll.h"
#include "commands/runner_config.h"
#include "shell/shell.h"
#include "sidecar.h"
#include "tray.h"

namespace tarvel {
namespace {

using shell::App;
using shell::ArgType;
using shell::CommandResult;
using shell::Json;

}  // namespace

std::vector<shell::Command> enrollment_commands(EnrollmentSources sources) {
  auto shared = std::make_shared<EnrollmentSources>(std::move(sources));
  std::vector<shell::Command> commands;
  commands.push_back({"runner_config", {}, [shared](App&, const Json&) -> CommandResult {
                        const auto config =
                            commands::read_runner_config(commands::runner_config_path(shared->environment()));
                        if (!config) return std::unexpected(config.error());
                        return shell::json_text_result(
                            config->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
                      }});
  commands.push_back({"write_runner_config",
                      {{"result", ArgType::Object}},
                      [shared](App&, const Json& args) -> CommandResult {
                        auto result = commands::EnrollResult::from_json(args.at("result"));
                        if (!result) return std::unexpected(result.error());
                        return shell::null_result(commands::write_runner_config(
                            commands::runner_config_path(shared->environment()), *result));
                      }});
  commands.push_back({"clear_runner_config", {}, [shared](App& app, const Json&) -> CommandResult {
                        if (auto supervisor = app.state<Supervisor>()) supervisor->stop();
                        auto removed =
                            commands::remove_runner_config(commands::runner_config_path(shared->environment()));
                        if (!removed) return std::unexpected(removed.error());
                        tray::clear_update_indication(app);
                        return nullptr;
                      }});
  commands.push_back({"enroll_with_token",
                      {{"server", ArgType::String}, {"token", ArgType::String}},
                      [shared](App& app, const Json& args) -> CommandResult {
                        return shell::null_result(commands::enroll_with_token(shared->places(app), shared->environment(),
                                                                   args.at("server").get<std::string>(),
                                                                   args.at("token").get<std::string>()));
                      }});
  commands.push_back({"refresh_chat_token", {}, [shared](App& app, const Json&) -> CommandResult {
                        auto token = commands::refresh_chat_token(shared->places(app), shared->environment());
                        if (!token) return std::unexpected(token.error());
                        return Json(std::move(*token));
                      }});
  return commands;
}

void register_enrollment_commands(shell::Builder& b) {
  for (auto& command : enrollment_commands()) b.command(std::move(command));
}

}  // namespace tarvel
