#pragma once
// Events emitted from any thread wait here until the main loop delivers them to the page, all
// that are queued in one script evaluation, in the order they were emitted.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// How a batch is written into the script that hands it to the page.
enum class DeliveryForm {
  // As a string of JSON text the page parses: `deliver("[…]")`. V8 (WebView2) reads JSON.parse
  // of a string faster than an array literal of the same size.
  json_string,
  // As the JSON value itself: `deliver([…])`. JavaScriptCore reads a script that is one call of a
  // property path with JSON as its argument with its JSON parser, compiling nothing, so the
  // batch is neither escaped here nor read twice there.
  json_value,
};

struct QueuedEvent {
  std::string name;
  // `["<name>",<payload>]`, for a json_string batch escaped for a JavaScript string literal
  // (without its quotes). Made when the event is pushed, on the thread that emits it, so a
  // delivery on the main thread only joins the pieces.
  std::string literal;
};

class EventQueue {
 public:
  // While the page takes nothing (it is loading, or reloading after its process ended), at most
  // `max_events` events and `max_bytes` bytes of names and payloads wait; the oldest go first,
  // though the newest event always stays. The first event dropped while the page is away is
  // logged, the others are only counted.
  explicit EventQueue(DeliveryForm form = DeliveryForm::json_string, size_t max_events = 200000,
                      size_t max_bytes = size_t{64} << 20)
      : form_(form), max_events_(max_events), max_bytes_(max_bytes) {}

  DeliveryForm form() const { return form_; }

  // Returns true when the caller must schedule a drain (nothing was pending before).
  bool push(std::string name, std::string payload_json);
  // Takes the oldest events queued, at most `max_events` of them and (but for the first) at most
  // `max_bytes` of names and payloads; the next push schedules a new drain.
  std::vector<QueuedEvent> take(size_t max_events = SIZE_MAX, size_t max_bytes = SIZE_MAX);
  // Marks a drain as no longer pending without taking anything (the page is not ready yet).
  void unschedule();
  size_t dropped() const;

 private:
  const DeliveryForm form_;
  mutable std::mutex lock_;
  std::deque<QueuedEvent> events_;
  bool drain_pending_ = false;
  size_t max_events_;
  size_t max_bytes_;
  size_t bytes_ = 0;       // of the events waiting
  size_t dropped_ = 0;     // since the queue was made
  bool dropping_ = false;  // some were dropped since the queue was last empty
  size_t dropped_at_flood_ = 0;  // dropped_ when that began
};

// How many events the next batch to the page may carry. A batch the page ran slowly (the time from
// sending it to its answer, which takes in the frame drawn before it ran) makes the next smaller; a
// full batch it ran quickly makes the next larger. The page's frames stay short whatever the
// machine, and a fast page takes more a frame.
class BatchPacer {
 public:
  static constexpr size_t kFewest = 500;
  static constexpr size_t kMost = 8000;
  static constexpr int64_t kSlowMicros = 45000;
  static constexpr int64_t kQuickMicros = 30000;

  size_t next() const { return size_; }
  void answered(size_t sent, int64_t micros) {
    if (micros > kSlowMicros) size_ = std::max(kFewest, size_ * 3 / 4);
    else if (micros < kQuickMicros && sent >= size_) size_ = std::min(kMost, size_ * 5 / 4);
  }

 private:
  size_t size_ = 1000;
};

// The script that hands `events` (queued for `form`) to `deliver_function` as one JSON array,
// `[[name,payload],…]`, in that form.
std::string delivery_script(std::string_view deliver_function, const std::vector<QueuedEvent>& events,
                            DeliveryForm form = DeliveryForm::json_string);

}  // namespace shell
