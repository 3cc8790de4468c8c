#include "commands/runner_run.h"

#include <fmt/format.h>

#include <cstdint>

#include "os/line_reader.h"

namespace tarvel::commands {

std::expected<os::Output, std::string> run_runner(const git::Places& places, const os::Env& env,
                                                  const std::vector<std::string>& args, std::string_view what,
                                                  std::chrono::milliseconds limit) {
  const auto script = git::find_runner_script(places);
  if (!script) return std::unexpected(std::string(kRunnerNotFound));
  os::Command command = git::runtime_command(places, env);
  command.args.push_back(*script);
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.in = os::Stdio::Null;
  command.out = os::Stdio::Pipe;
  command.err = os::Stdio::Pipe;
  command.no_window = true;
  // Its own group, so a run that goes over the limit is ended with everything it started.
  command.own_process_group = true;
  auto output = os::run_captured(std::move(command), limit);
  if (!output) return std::unexpected("failed to run the bundled runner: " + output.error() + " (is `node` on PATH?)");
  // Whatever it wrote before it was ended does not say why it failed.
  if (output->timed_out) return std::unexpected(timed_out_text(what, limit));
  return std::move(*output);
}

std::string timed_out_text(std::string_view what, std::chrono::milliseconds limit) {
  const auto count = limit.count();
  const auto [amount, unit] = count % 60000 == 0 ? std::pair{count / 60000, "minute"}
                              : count % 1000 == 0 ? std::pair{count / 1000, "second"}
                                                  : std::pair{count, "millisecond"};
  return fmt::format("{} did not finish within {} {}{}", what, amount, unit, amount == 1 ? "" : "s");
}

std::string decode_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    // The length of the sequence and the range its second byte must be in (no overlong forms,
    // surrogates or values over U+10FFFF).
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // A maximal well-formed prefix becomes one replacement character.
    size_t taken = 1;
    while (taken < len && i + taken < bytes.size()) {
      const auto c = static_cast<unsigned char>(bytes[i + taken]);
      const unsigned char min = taken == 1 ? lo : 0x80, max = taken == 1 ? hi : 0xBF;
      if (c < min || c > max) break;
      ++taken;
    }
    if (taken == len) {
      out.append(bytes.substr(i, len));
    } else {
      out += kReplacement;
    }
    i += taken;
  }
  return out;
}

std::string failure_text(const os::Output& output, std::string_view fallback) {
  const std::string text = decode_lossy(output.err);
  const std::string_view trimmed = os::trim_white_space(text);
  return trimmed.empty() ? std::string(fallback) : std::string(trimmed);
}

}  // namespace tarvel::commands
