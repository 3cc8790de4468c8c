#pragma once
// Events emitted from any thread wait here until the main loop delivers them to the page, all
// that are queued in one script evaluation, in the order they were emitted.
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

struct QueuedEvent {
  std::string name;
  std::string payload_json;
};

class EventQueue {
 public:
  explicit EventQueue(size_t limit = 200000) : limit_(limit) {}

  // Returns true when the caller must schedule a drain (nothing was pending before).
  bool push(std::string name, std::string payload_json);
  // Takes everything queued; the next push schedules a new drain.
  std::vector<QueuedEvent> take();
  // Marks a drain as no longer pending without taking anything (the page is not ready yet).
  void unschedule();
  size_t dropped() const;

 private:
  mutable std::mutex lock_;
  std::deque<QueuedEvent> events_;
  bool drain_pending_ = false;
  size_t limit_;
  size_t dropped_ = 0;
};

// The script that hands `events` to `deliver_function` as one JSON text.
std::string delivery_script(std::string_view deliver_function, const std::vector<QueuedEvent>& events);

}  // namespace shell
