// Test builds only: commands the end-to-end tests use to exercise the bridge.
#include "commands/commands.h"
#include "shell/main_thread.h"
#include "shell/shell.h"

namespace tarvel {

using shell::App;
using shell::ArgType;
using shell::Json;

void register_test_commands(shell::Builder& b) {
  // Echoes its arguments back.
  b.command({"test_echo",
             {{"text", ArgType::String}, {"n", ArgType::Integer, false}},
             [](App&, const Json& args) -> shell::CommandResult {
               return Json{{"text", args["text"]}, {"n", args.value("n", Json())}};
             }});
  // Emits `count` events named `event` with payloads {seq: i} from the thread it runs on.
  b.command({"test_emit",
             {{"event", ArgType::String}, {"count", ArgType::NonNegativeInteger}},
             [](App& app, const Json& args) -> shell::CommandResult {
               const auto name = args["event"].get<std::string>();
               const auto count = args["count"].get<long long>();
               for (long long i = 0; i < count; ++i) app.emit(name, Json{{"seq", i}});
               return Json{{"mainThread", shell::on_main_thread()}};
             }});
}

}  // namespace tarvel
