#include "commands/notify_commands.h"

#include "commands/commands.h"
#include "notify.h"
#include "settings.h"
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
                       {"actionable", ArgType::Boolean},
                       {"answerable", ArgType::Boolean, false},
                       {"kind", ArgType::String, false}},
                      [](App&, const Json& args) -> shell::CommandResult {
                        notify::Request request;
                        request.title = args["title"].get<std::string>();
                        request.body = args["body"].get<std::string>();
                        request.session_id = args["sessionId"].get<std::string>();
                        if (const auto r = args.find("requestId"); r != args.end() && r->is_string()) {
                          request.request_id = r->get<std::string>();
                        }
                        request.actionable = args["actionable"].get<bool>();
                        request.answerable = args.value("answerable", false);
                        const std::string kind = args.value("kind", "");
                        if (kind == "permission" || (kind.empty() && request.actionable)) {
                          request.kind = notify::Kind::Permission;
                        } else if (kind == "notice") {
                          request.kind = notify::Kind::Notice;
                        } else if (kind == "question" || kind.empty()) {
                          request.kind = notify::Kind::Question;
                        } else {
                          return std::unexpected("kind must be \"permission\", \"question\" or \"notice\"");
                        }
                        return notify::notifier().notify_waiting(request, notify::details_shown(settings::load()));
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
