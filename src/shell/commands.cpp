#include "shell/commands.h"

#include <fmt/format.h>

#include <cmath>

namespace shell {
namespace {

const char* type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "an object";
    case Json::value_t::number_float:
      return std::trunc(v.get<double>()) == v.get<double>() ? "an integer" : "a number";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "an integer";
    default: return "an unsupported value";
  }
}

const char* expected_name(ArgType t) {
  switch (t) {
    case ArgType::String: return "a string";
    case ArgType::Boolean: return "a boolean";
    case ArgType::Integer: return "an integer";
    case ArgType::NonNegativeInteger: return "a non-negative integer";
    case ArgType::Number: return "a number";
    case ArgType::Object: return "an object";
    case ArgType::Array: return "an array";
    case ArgType::Any: return "a value";
  }
  return "a value";
}

bool integral(const Json& v) {
  if (v.is_number_integer()) return true;
  if (!v.is_number_float()) return false;
  const double d = v.get<double>();
  return std::isfinite(d) && std::trunc(d) == d && std::fabs(d) <= 9007199254740992.0;
}

bool matches(ArgType t, const Json& v) {
  switch (t) {
    case ArgType::String: return v.is_string();
    case ArgType::Boolean: return v.is_boolean();
    case ArgType::Integer: return integral(v);
    case ArgType::NonNegativeInteger: return integral(v) && v.get<double>() >= 0;
    case ArgType::Number: return v.is_number();
    case ArgType::Object: return v.is_object();
    case ArgType::Array: return v.is_array();
    case ArgType::Any: return true;
  }
  return false;
}

}  // namespace

std::expected<Call, std::string> decode_call(Json message) {
  if (!message.is_object()) {
    return std::unexpected(fmt::format("malformed bridge message: expected an object, got {}", type_name(message)));
  }
  const auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty()) {
    return std::unexpected(std::string("malformed bridge message: `cmd` must be a non-empty string"));
  }
  Call call{cmd->get<std::string>(), Json::object()};
  if (const auto args = message.find("args"); args != message.end() && !args->is_null()) {
    if (!args->is_object()) {
      return std::unexpected(fmt::format("malformed bridge message: `args` of command `{}` must be an object, got {}",
                                         call.name, type_name(*args)));
    }
    call.args = std::move(*args);
  }
  return call;
}

std::expected<void, std::string> check_args(const Command& command, const Json& args) {
  for (const auto& arg : command.args) {
    const auto it = args.find(arg.name);
    // Null stands for "not given", except where any value is taken: there null is a value.
    const bool absent = it == args.end() || (it->is_null() && arg.type != ArgType::Any);
    if (absent) {
      if (!arg.required) continue;
      return std::unexpected(fmt::format("invalid args `{}` for command `{}`: missing required key `{}`", arg.name,
                                         command.name, arg.name));
    }
    if (!matches(arg.type, *it)) {
      return std::unexpected(fmt::format("invalid args `{}` for command `{}`: expected {}, got {}", arg.name,
                                         command.name, expected_name(arg.type), type_name(*it)));
    }
  }
  return {};
}

void CommandTable::add(Command command) {
  auto name = command.name;
  commands_.insert_or_assign(std::move(name), std::move(command));
}

const Command* CommandTable::find(std::string_view name) const {
  const auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

std::string not_found_error(std::string_view name) { return fmt::format("command `{}` not found", name); }

std::string not_allowed_error(std::string_view name) {
  return fmt::format("shell operation `{}` is not allowed", name);
}

}  // namespace shell

namespace shell {
namespace {
// Marks a binary value as JSON text; page input never holds binary values.
constexpr std::uint64_t kJsonTextSubtype = 0x4a53;
}  // namespace

Json json_text_result(std::string text) {
  return Json::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kJsonTextSubtype);
}

std::optional<std::string> json_text_of(const Json& result) {
  if (!result.is_binary()) return std::nullopt;
  const auto& bytes = result.get_binary();
  if (!bytes.has_subtype() || bytes.subtype() != kJsonTextSubtype) return std::nullopt;
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace shell
