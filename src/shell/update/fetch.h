#pragma once
// One GET waited for from the calling thread, with a deadline, a stall limit (how long the server
// may go without sending enough), a size limit and a cancel flag. Bodies are handed over as they
// arrive.
#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shell/http.h"

namespace shell::update {

using Clock = std::chrono::steady_clock;

struct FetchLimits {
  size_t max_bytes = 1 << 20;
  std::optional<Clock::time_point> deadline;  // for the whole request
  // The head, and then every `stall_bytes` of the body (or its end), must arrive within `silence`
  // of the last time that happened: a server trickling a byte now and then counts as stalled.
  std::chrono::milliseconds silence{60000};
  size_t stall_bytes = 1;
  const std::atomic<bool>* cancelled = nullptr;
};

enum class FetchFailure { Failed, TimedOut, Cancelled, TooLarge };

struct FetchError {
  FetchFailure kind = FetchFailure::Failed;
  std::string text;
};

struct Fetched {
  long status = 0;
  bool body_read = false;  // false when `wants_body` declined it
};

// GETs `url` with the given Accept header. `wants_body` sees the status first; when it says yes,
// the body goes to `sink` in pieces (a sink error ends the request with that text).
std::expected<Fetched, FetchError> fetch(HttpClient& client, const std::string& url, const std::string& accept,
                                         const FetchLimits& limits, const std::function<bool(long status)>& wants_body,
                                         const std::function<std::expected<void, std::string>(std::string_view)>& sink);

}  // namespace shell::update
