#pragma once
// The command table behind the bridge: each command declares its arguments, and the bridge
// checks a call against them before the command runs.
#include <nlohmann/json.hpp>

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

class App;
using Json = nlohmann::json;
using CommandResult = std::expected<Json, std::string>;

enum class ArgType { String, Boolean, Integer, NonNegativeInteger, Number, Object, Array, Any };

struct ArgSpec {
  std::string name;
  ArgType type;
  bool required = true;  // optional arguments may be missing or null (null is missing, but for Any)
};

enum class RunOn {
  Worker,    // a task on the shell's worker threads; the usual case
  Receiver,  // at once, on the thread that receives the call (the main thread)
};

// Answers a call later, from any thread; the first answer counts.
using Responder = std::function<void(CommandResult)>;

struct Command {
  std::string name;
  std::vector<ArgSpec> args;
  std::function<CommandResult(App& app, const Json& args)> run;
  RunOn run_on = RunOn::Worker;
  // Instead of `run`, for calls that wait on something (a response, a dialog) without holding a
  // thread: runs at once on the receiving thread and answers through `respond`.
  // Takes the arguments over: a large value (a settings write) goes on without a copy.
  std::function<void(App& app, Json args, Responder respond)> run_async = nullptr;
};

// The result of a command that answers nothing: JSON null, or the failure's text.
inline CommandResult null_result(const std::expected<void, std::string>& done) {
  if (!done) return std::unexpected(done.error());
  return nullptr;
}

// A result that is already JSON text (valid JSON), handed to the page byte for byte, so an
// object keeps the order of its keys.
Json json_text_result(std::string text);
// The text of such a result; none for any other value.
std::optional<std::string> json_text_of(const Json& result);

struct Call {
  std::string name;
  Json args;  // always an object
};

// Decodes a bridge message: an object with a string `cmd` and an optional object `args`.
// Takes the message over: its arguments move into the call.
std::expected<Call, std::string> decode_call(Json message);

// Checks `args` against the command's declared arguments.
std::expected<void, std::string> check_args(const Command& command, const Json& args);

class CommandTable {
 public:
  void add(Command command);
  const Command* find(std::string_view name) const;

 private:
  std::map<std::string, Command, std::less<>> commands_;
};

// The text of the refusals the bridge gives.
std::string not_found_error(std::string_view name);
std::string not_allowed_error(std::string_view name);

}  // namespace shell
