#include "control_lines.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace tarvel {

std::string json_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

namespace {

void write_compact(const shell::Json& value, std::string& out) {
  using T = shell::Json::value_t;
  switch (value.type()) {
    case T::object: {
      std::vector<const std::string*> keys;
      keys.reserve(value.size());
      for (const auto& [key, item] : value.items()) keys.push_back(&key);
      // Byte order of the UTF-8 text (std::string compares as unsigned bytes).
      std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
      out += '{';
      for (size_t i = 0; i < keys.size(); ++i) {
        if (i) out += ',';
        out += json_string(*keys[i]);
        out += ':';
        write_compact(value.at(*keys[i]), out);
      }
      out += '}';
      break;
    }
    case T::array:
      out += '[';
      for (size_t i = 0; i < value.size(); ++i) {
        if (i) out += ',';
        write_compact(value[i], out);
      }
      out += ']';
      break;
    case T::string: out += json_string(value.get_ref<const std::string&>()); break;
    case T::number_integer: out += fmt::format("{}", value.get<int64_t>()); break;
    case T::number_unsigned: out += fmt::format("{}", value.get<uint64_t>()); break;
    default: out += value.dump(); break;  // null, booleans, floating-point numbers (shortest exact form)
  }
}

}  // namespace

std::string compact_sorted(const shell::Json& value) {
  std::string out;
  write_compact(value, out);
  return out;
}

std::string harness_line(std::string_view cmd, std::string_view harness) {
  return fmt::format("{{\"cmd\":{},\"harness\":{}}}\n", json_string(cmd), json_string(harness));
}

std::string login_submit_line(std::string_view code) {
  return fmt::format("{{\"cmd\":\"claude_login_submit\",\"code\":{}}}\n", json_string(code));
}

std::string cancel_line(std::string_view job_id) {
  return fmt::format("{{\"cmd\":\"cancel\",\"jobId\":{}}}\n", json_string(job_id));
}

std::string harness_argument(const shell::Json& args) {
  if (args.is_object()) {
    if (auto it = args.find("harness"); it != args.end() && it->is_string()) return it->get<std::string>();
  }
  return "claude";
}

std::expected<std::string, std::string> native_sessions_line(const shell::Json& request) {
  if (!request.is_object()) return std::unexpected(std::string("a native session request must be an object"));
  const auto op = request.find("op");
  const bool known = op != request.end() && op->is_string() &&
                     (*op == "list" || *op == "read" || *op == "live");
  if (!known) {
    const std::string text = op != request.end() && op->is_string() ? op->get<std::string>() : "";
    return std::unexpected("unknown native session operation: " + text);
  }
  shell::Json line = request;
  line["cmd"] = "native_sessions";
  return compact_sorted(line) + "\n";
}

}  // namespace tarvel
