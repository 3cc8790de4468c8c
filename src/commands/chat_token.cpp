/*
 * Gets a chat token by running the runner and searching its output for a JSON line that carries
 * one. A failed run, a nonzero exit code and output without a token each come back as error text.
 */
#include "commands/chat_token.h"

#include "commands/runner_run.h"
#include "os/line_reader.h"
#include "shell/commands.h"
#include "shell/json_depth.h"
#include "shell/log.h"

namespace tarvel::commands {
namespace {
constexpr size_t kMaxNesting = 512;
}

std::optional<std::string> chat_token_from_output(std::string_view out) {
  const std::string text = decode_lossy(out);
  std::string_view rest = text;
  while (!rest.empty()) {
    // Without a further newline this is npos: the remainder is taken as the last line and the loop
    // then ends.
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    line = os::trim_white_space(line);
    // A line nested this deep is no token line, and parsing it would only risk the stack.
    if (shell::json_nesting_depth(line) > kMaxNesting) continue;
    // With exceptions off, text that is not JSON gives a discarded value, so other output around
    // the token line is skipped.
    const auto value = shell::Json::parse(line, nullptr, false);
    if (value.is_discarded() || !value.is_object()) continue;
    const auto token = value.find("chatToken");
    if (token == value.end() || !token->is_string()) continue;
    return token->get<std::string>();
  }
  return std::nullopt;
}

std::expected<std::string, std::string> refresh_chat_token(const git::Places& places, const os::Env& env,
                                                           std::chrono::milliseconds limit) {
  auto output = run_runner(places, env, {"chat-token"}, "chat token refresh", limit);
  if (!output) return std::unexpected(output.error());
  // Checked before the output is searched, so a token printed by a run that then failed is not
  // used.
  if (output->code != 0) return std::unexpected(failure_text(*output, kChatTokenRefreshFailed));
  auto token = chat_token_from_output(output->out);
  if (!token) return std::unexpected(std::string(kNoChatToken));
  shell::log::info(kTarget, "chat token silently refreshed");
  return std::move(*token);
}

}  // namespace tarvel::commands
