#include "commands/enroll.h"

#include <cstdint>
#include <vector>

#include "commands/runner_run.h"
#include "os/line_reader.h"
#include "shell/log.h"

namespace tarvel::commands {
namespace {

// The length of the UTF-8 sequence at `i` and its code point; an ill-formed byte counts as a
// one-byte character that is not white space.
std::pair<size_t, char32_t> next_char(std::string_view text, size_t i) {
  const auto b = static_cast<unsigned char>(text[i]);
  size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > text.size()) return {1, 0xFFFD};
  if (len == 1) return {1, b};
  char32_t cp = b & (0xFF >> (len + 1));
  for (size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(text[i + k]);
    if ((c & 0xC0) != 0x80) return {1, 0xFFFD};
    cp = (cp << 6) | (c & 0x3F);
  }
  return {len, cp};
}

// Unicode's White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = std::string_view::npos;
  size_t i = 0;
  while (i < text.size()) {
    const auto [len, cp] = next_char(text, i);
    if (is_white_space(cp)) {
      if (start != std::string_view::npos) out.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

std::string_view trim(std::string_view text) {
  const auto all = words(text);
  if (all.empty()) return {};
  const char* first = all.front().data();
  const char* last = all.back().data() + all.back().size();
  return {first, static_cast<size_t>(last - first)};
}

}  // namespace

std::optional<std::string> extract_enroll_token(std::string_view text) {
  const std::string_view t = trim(text);
  static constexpr std::string_view kFlag = "--token";
  if (const auto at = t.find(kFlag); at != std::string_view::npos) {
    const auto after = words(t.substr(at + kFlag.size()));
    if (!after.empty()) return std::string(after.front());
  }
  const auto all = words(t);
  for (const auto word : all) {
    if (word.size() >= 4 && (word.starts_with("enr_") || word.starts_with("enr-"))) return std::string(word);
  }
  if (all.size() == 1) return std::string(t);
  return std::nullopt;
}

std::expected<void, std::string> enroll_with_token(const git::Places& places, const os::Env& env,
                                                   std::string_view server, std::string_view token,
                                                   std::chrono::milliseconds limit) {
  std::string s(trim(server));
  while (!s.empty() && s.back() == '/') s.pop_back();
  if (s.empty()) return std::unexpected(std::string(kNoServerUrl));
  const auto k = extract_enroll_token(token);
  if (!k) return std::unexpected(std::string(kNoEnrollToken));
  auto output = run_runner(places, env, {"enroll", "--server", s, "--token", *k}, "enrollment", limit);
  if (!output) return std::unexpected(output.error());
  if (output->code != 0) return std::unexpected(failure_text(*output, kEnrollmentFailed));
  shell::log::info(kTarget, "enrolled via in-app token against {}", s);
  return {};
}

}  // namespace tarvel::commands
