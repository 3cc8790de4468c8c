#include "shell/update/fetch.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <mutex>

namespace shell::update {
namespace {

constexpr auto kCancelPoll = std::chrono::milliseconds(100);

// One answer from the transfer thread, waited for here.
template <typename T>
struct Slot {
  std::mutex lock;
  std::condition_variable ready;
  std::optional<T> value;

  void put(T v) {
    std::lock_guard guard(lock);
    value = std::move(v);
    ready.notify_all();
  }
};

// Waits for `slot` until the deadline, the stall limit or a cancel; the error kind otherwise.
template <typename T>
std::optional<FetchFailure> wait(Slot<T>& slot, const FetchLimits& limits, Clock::time_point quiet_until) {
  const auto until = limits.deadline ? std::min(*limits.deadline, quiet_until) : quiet_until;
  std::unique_lock guard(slot.lock);
  while (!slot.value) {
    if (limits.cancelled && limits.cancelled->load()) return FetchFailure::Cancelled;
    const auto now = Clock::now();
    if (now >= until) return FetchFailure::TimedOut;
    slot.ready.wait_until(guard, std::min(until, now + kCancelPoll));
  }
  return std::nullopt;
}

// `trickled`: some bytes came in the last stall window, but fewer than the limit asks for.
FetchError failure(FetchFailure kind, const FetchLimits& limits, bool body, bool trickled = false) {
  switch (kind) {
    case FetchFailure::Cancelled:
      return {kind, "cancelled"};
    case FetchFailure::TimedOut:
      if (limits.deadline && Clock::now() >= *limits.deadline) return {kind, "timed out"};
      if (trickled) {
        return {kind, "the server sent fewer than " + std::to_string(limits.stall_bytes) + " bytes in " +
                          std::to_string(limits.silence.count()) + " ms"};
      }
      return {kind, body ? "the server stopped sending" : "the server did not answer"};
    case FetchFailure::Failed:
    case FetchFailure::TooLarge:
      break;
  }
  return {kind, "failed"};
}

std::optional<uint64_t> content_length(const HttpHead& head) {
  for (const auto& [name, value] : head.headers) {
    if (name.size() != 14 || !std::equal(name.begin(), name.end(), "content-length",
                                         [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; })) {
      continue;
    }
    uint64_t n = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec == std::errc() && end == value.data() + value.size()) return n;
  }
  return std::nullopt;
}

}  // namespace

std::expected<Fetched, FetchError> fetch(HttpClient& client, const std::string& url, const std::string& accept,
                                         const FetchLimits& limits, const std::function<bool(long status)>& wants_body,
                                         const std::function<std::expected<void, std::string>(std::string_view)>& sink) {
  auto id = client.start(HttpRequest{"GET", url, {{"Accept", accept}}, std::nullopt});
  if (!id) return std::unexpected(FetchError{FetchFailure::Failed, id.error()});
  struct Closer {
    HttpClient& client;
    uint64_t id;
    ~Closer() { client.close(id); }
  } closer{client, *id};

  auto head = std::make_shared<Slot<std::expected<HttpHead, std::string>>>();
  client.head(*id, [head](std::expected<HttpHead, std::string> h) { head->put(std::move(h)); });
  if (auto kind = wait(*head, limits, Clock::now() + limits.silence)) {
    return std::unexpected(failure(*kind, limits, false));
  }
  if (!*head->value) return std::unexpected(FetchError{FetchFailure::Failed, head->value->error()});

  Fetched out{(*head->value)->status, false};
  if (!wants_body(out.status)) return out;
  const FetchError too_large{FetchFailure::TooLarge,
                             "the response is larger than " + std::to_string(limits.max_bytes) + " bytes"};
  if (const auto length = content_length(**head->value); length && *length > limits.max_bytes) {
    return std::unexpected(too_large);
  }

  size_t received = 0;
  // The current stall window: when it began and what has come in it.
  auto window_start = Clock::now();
  size_t window_bytes = 0;
  while (true) {
    auto chunk = std::make_shared<Slot<std::expected<HttpChunk, std::string>>>();
    client.read(*id, [chunk](std::expected<HttpChunk, std::string> c) { chunk->put(std::move(c)); });
    if (auto kind = wait(*chunk, limits, window_start + limits.silence)) {
      return std::unexpected(failure(*kind, limits, true, window_bytes > 0));
    }
    auto& piece = *chunk->value;
    if (!piece) return std::unexpected(FetchError{FetchFailure::Failed, piece.error()});
    if (!piece->data.empty()) {
      received += piece->data.size();
      window_bytes += piece->data.size();
      if (window_bytes >= limits.stall_bytes) {
        window_start = Clock::now();
        window_bytes = 0;
      }
      if (received > limits.max_bytes) return std::unexpected(too_large);
      if (auto taken = sink(piece->data); !taken) return std::unexpected(FetchError{FetchFailure::Failed, taken.error()});
    }
    if (piece->done) break;
  }
  out.body_read = true;
  return out;
}

}  // namespace shell::update
