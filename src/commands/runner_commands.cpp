#include "commands/runner_commands.h"

#include <memory>

#include "commands/commands.h"
#include "shell/shell.h"
#include "sidecar.h"

namespace tarvel {
namespace {

using shell::App;
using shell::ArgType;
using shell::CommandResult;
using shell::Json;

std::expected<std::shared_ptr<Supervisor>, std::string> supervisor(App& app) {
  auto s = app.state<Supervisor>();
  if (!s) return std::unexpected(std::string("the runner supervisor is not available"));
  return s;
}

}  // namespace

std::vector<shell::Command> runner_commands() {
  std::vector<shell::Command> commands;
  commands.push_back({"start_runner", {}, [](App& app, const Json&) -> CommandResult {
                        auto s = supervisor(app);
                        if (!s) return std::unexpected(s.error());
                        return shell::null_result((*s)->start(app));
                      }});
  commands.push_back({"stop_runner", {}, [](App& app, const Json&) -> CommandResult {
                        auto s = supervisor(app);
                        if (!s) return std::unexpected(s.error());
                        (*s)->stop();
                        return nullptr;
                      }});
  commands.push_back({"restart_runner", {}, [](App& app, const Json&) -> CommandResult {
                        auto s = supervisor(app);
                        if (!s) return std::unexpected(s.error());
                        (*s)->stop();
                        return shell::null_result((*s)->start(app));
                      }});
  commands.push_back({"runner_running", {}, [](App& app, const Json&) -> CommandResult {
                        auto s = supervisor(app);
                        if (!s) return std::unexpected(s.error());
                        return Json((*s)->running());
                      }});
  commands.push_back({"runner_status", {}, [](App& app, const Json&) -> CommandResult {
                        auto s = supervisor(app);
                        if (!s) return std::unexpected(s.error());
                        const auto last = (*s)->last_status();
                        return last ? shell::json_text_result(last->to_json_text()) : Json(nullptr);
                      }});
  commands.push_back({"kill_job", {{"jobId", ArgType::String}}, [](App& app, const Json& args) -> CommandResult {
                        auto s = supervisor(app);
                        if (!s) return std::unexpected(s.error());
                        return shell::null_result((*s)->kill_job(args.at("jobId").get<std::string>()));
                      }});
  return commands;
}

void register_runner_commands(shell::Builder& b) {
  for (auto& command : runner_commands()) b.command(std::move(command));
}

}  // namespace tarvel
