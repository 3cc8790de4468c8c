#include "commands/notify_commands.h"

#include "commands/commands.h"
#include "notify.h"
#include "shell/shell.h"

namespace tarvel {

using shell::App;
using shell::ArgType;
using shell::Json;

std::vector<shell::Command> notify_commands() {
  std::vector<shell::Command> commands;
  commands.push_back({"notify_waiting",
                      {{"title", ArgType::String},
                       {"body", ArgType::String},
                       {"sessionId", ArgType::String},
                       {"requestId", ArgType::String, false},
                       {"actionable", ArgType::Boolean}},
                      [](App&, const Json& args) -> shell::CommandResult {
                        notify::Request request;
                        request.title = args["title"].get<std::string>();
                        request.body = args["body"].get<std::string>();
                        request.session_id = args["sessionId"].get<std::string>();
                        if (const auto r = args.find("requestId"); r != args.end() && r->is_string()) {
                          request.request_id = r->get<std::string>();
                        }
                        request.actionable = args["actionable"].get<bool>();
                        return notify::notifier().notify_waiting(request);
                      },
                      shell::RunOn::Receiver});
  commands.push_back({"notification_permission", {}, [](App&, const Json&) -> shell::CommandResult {
                        return notify::notifier().permission();
                      }});
  return commands;
}

void register_notify_commands(shell::Builder& b) {
  for (auto& command : notify_commands()) b.command(std::move(command));
}

}  // namespace tarvel
