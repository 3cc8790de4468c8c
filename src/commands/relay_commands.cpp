#include "commands/relay_commands.h"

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

// Writes `line` to the runner; with no supervisor there is no runner either.
CommandResult relay(App& app, const std::string& line) {
  const auto supervisor = app.state<Supervisor>();
  if (!supervisor) return std::unexpected(std::string(kNotRunning));
  return shell::null_result(supervisor->write_control(line));
}

shell::Command harness_relay(const char* name) {
  return {name, {{"harness", ArgType::String, false}}, [name](App& app, const Json& args) -> CommandResult {
            return relay(app, harness_line(name, harness_argument(args)));
          }};
}

}  // namespace

std::vector<shell::Command> relay_commands() {
  std::vector<shell::Command> commands;
  commands.push_back(harness_relay("claude_auth_status"));
  commands.push_back(harness_relay("claude_login_start"));
  commands.push_back({"claude_login_submit", {{"code", ArgType::String}}, [](App& app, const Json& args) -> CommandResult {
                        return relay(app, login_submit_line(args.at("code").get<std::string>()));
                      }});
  commands.push_back(harness_relay("claude_logout"));
  commands.push_back({"native_sessions_request",
                      {{"request", ArgType::Any}},
                      [](App& app, const Json& args) -> CommandResult {
                        const auto supervisor = app.state<Supervisor>();
                        const Json request = args.contains("request") ? args.at("request") : Json();
                        if (!supervisor) {
                          // Checked first, so a bad request reads the same with or without a runner.
                          if (auto line = native_sessions_line(request); !line) return std::unexpected(line.error());
                          return std::unexpected(std::string(kNotRunning));
                        }
                        return shell::null_result(supervisor->native_sessions_request(request));
                      }});
  return commands;
}

void register_relay_commands(shell::Builder& b) {
  for (auto& command : relay_commands()) b.command(std::move(command));
}

}  // namespace tarvel
