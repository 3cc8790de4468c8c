#include "os/line_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace tarvel::os {
namespace {

constexpr size_t kReadSize = 8192;
constexpr size_t kKeepCapacity = 1u << 20;

}  // namespace

bool LineReader::fill() {
  // Drop what has been consumed, and give back memory a long line took.
  if (start_ > 0) {
    buffer_.erase(0, start_);
    scan_ -= start_;
    start_ = 0;
  }
  if (buffer_.capacity() > kKeepCapacity && buffer_.size() < kKeepCapacity / 4) buffer_.shrink_to_fit();
  const size_t used = buffer_.size();
  buffer_.resize(used + kReadSize);
  for (;;) {
    const ssize_t n = ::read(fd_, buffer_.data() + used, kReadSize);
    if (n < 0 && errno == EINTR) continue;
    buffer_.resize(used + (n > 0 ? static_cast<size_t>(n) : 0));
    return n > 0;
  }
}

Line LineReader::finish(const char* data, size_t stop) {
  // The limit is checked here as well: a line can arrive whole, "\n" and all, in one read.
  Line line;
  line.length = discarded_ + (stop - start_);
  if (discarding_ || line.length > max_line_) {
    line.too_long = true;
  } else {
    line.text = std::string_view(data + start_, stop - start_);
  }
  discarding_ = false;
  discarded_ = 0;
  return line;
}

std::optional<Line> LineReader::next() {
  for (;;) {
    const char* data = buffer_.data();
    const size_t size = buffer_.size();
    if (const void* hit = scan_ < size ? std::memchr(data + scan_, '\n', size - scan_) : nullptr) {
      const size_t end = static_cast<size_t>(static_cast<const char*>(hit) - data);
      size_t stop = end;
      if (stop > start_ && data[stop - 1] == '\r') --stop;
      const Line line = finish(data, stop);
      start_ = scan_ = end + 1;
      return line;
    }
    scan_ = size;
    if (ended_) {
      if (start_ >= size && !discarding_) return std::nullopt;
      // The last line had no "\n".
      const Line line = finish(data, size);
      start_ = scan_ = size;
      return line;
    }
    // A last "\r" may yet turn out to be the line end's, so it neither counts nor goes yet.
    const size_t kept = size > start_ && data[size - 1] == '\r' ? 1 : 0;
    if (size - start_ - kept > max_line_) {
      // Over the limit: forget it up to its end, keeping only a count.
      discarding_ = true;
      discarded_ += size - start_ - kept;
      buffer_.erase(0, size - kept);
      start_ = scan_ = 0;
    }
    if (!fill()) ended_ = true;
  }
}

bool valid_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    // ASCII runs, eight bytes at a time.
    while (i + 8 <= n) {
      uint64_t word;
      std::memcpy(&word, s + i, 8);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // no overlong forms
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;  // no overlong forms
      if (c == 0xF4) hi = 0x8F;  // nothing over U+10FFFF
    } else {
      return false;
    }
    if (i + len > n) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (size_t k = 2; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point starting at `i` and its length; `text` is valid UTF-8.
std::pair<char32_t, size_t> decode_at(std::string_view text, size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  auto cont = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(text[i + k]) & 0x3F); };
  if (c < 0x80) return {c, 1};
  if (c < 0xE0) return {(char32_t(c & 0x1F) << 6) | cont(1), 2};
  if (c < 0xF0) return {(char32_t(c & 0x0F) << 12) | (cont(1) << 6) | cont(2), 3};
  return {(char32_t(c & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3), 4};
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    const auto [c, len] = decode_at(text, begin);
    if (!is_white_space(c)) break;
    begin += len;
  }
  size_t end = text.size();
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const auto [c, len] = decode_at(text, start);
    if (!is_white_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string show_bytes(std::string_view bytes, size_t limit) {
  std::string out;
  const size_t shown = std::min(bytes.size(), limit);
  out.reserve(shown);
  for (size_t i = 0; i < shown; ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c == '\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  if (shown < bytes.size()) out += fmt::format("… ({} bytes)", bytes.size());
  return out;
}

}  // namespace tarvel::os
