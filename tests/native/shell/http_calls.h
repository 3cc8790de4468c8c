#pragma once
// The page's calls on the HTTP client, made from a test: each waits for its answer, up to a limit.
#ifdef _WIN32
#include <windows.h>
#endif

#include <cctype>
#include <chrono>
#include <cstdio>
#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "shell/http.h"

namespace testsupport::http_calls {

using namespace std::chrono_literals;
using shell::HttpChunk;
using shell::HttpClient;
using shell::HttpHead;

using Clock = std::chrono::steady_clock;

// Wine's WinHTTP differs from Windows' in a few ways the tests allow for, each where it matters.
inline bool under_wine() {
#ifdef _WIN32
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
#else
  return false;
#endif
}

inline std::expected<HttpHead, std::string> head_of(HttpClient& c, uint64_t id, std::chrono::milliseconds wait = 20s) {
  auto p = std::make_shared<std::promise<std::expected<HttpHead, std::string>>>();
  auto f = p->get_future();
  c.head(id, [p](auto r) { p->set_value(std::move(r)); });
  if (f.wait_for(wait) != std::future_status::ready) return std::unexpected(std::string("no head in time"));
  return f.get();
}

inline std::future<std::expected<HttpChunk, std::string>> read_later(HttpClient& c, uint64_t id) {
  auto p = std::make_shared<std::promise<std::expected<HttpChunk, std::string>>>();
  auto f = p->get_future();
  c.read(id, [p](auto r) { p->set_value(std::move(r)); });
  return f;
}

inline std::expected<HttpChunk, std::string> next_chunk(HttpClient& c, uint64_t id, std::chrono::milliseconds wait = 20s) {
  auto f = read_later(c, id);
  if (f.wait_for(wait) != std::future_status::ready) return std::unexpected(std::string("no chunk in time"));
  return f.get();
}

inline std::expected<std::string, std::string> body_of(HttpClient& c, uint64_t id) {
  std::string body;
  while (true) {
    auto chunk = next_chunk(c, id);
    if (!chunk) return std::unexpected(chunk.error());
    if (chunk->done) return body;
    body += chunk->data;
  }
}

inline std::optional<std::string> header(const HttpHead& head, const std::string& name) {
  for (const auto& [n, v] : head.headers) {
    if (n == name) return v;
  }
  return std::nullopt;
}

// Waits for `condition` (polled) for at most `limit`.
template <typename F>
bool eventually(F condition, std::chrono::milliseconds limit = 10s) {
  const auto until = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// `s` as a query value.
inline std::string encoded(const std::string& s) {
  std::string out;
  for (const unsigned char c : s) {
    if (std::isalnum(c) || c == '/' || c == '.' || c == '-') out += static_cast<char>(c);
    else {
      char hex[4];
      snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

}  // namespace testsupport::http_calls
