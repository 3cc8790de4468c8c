#include "shell/event_queue.h"

#include <nlohmann/json.hpp>

#include <iterator>

#include "shell/js_escape.h"
#include "shell/log.h"

namespace shell {

namespace {
size_t size_of(const QueuedEvent& e) { return e.name.size() + e.payload_json.size(); }
}  // namespace

bool EventQueue::push(std::string name, std::string payload_json) {
  bool first_drop = false;
  bool schedule = false;
  {
    std::lock_guard guard(lock_);
    QueuedEvent event{std::move(name), std::move(payload_json)};
    const size_t size = size_of(event);
    // The page has not taken anything for a long time; keep the newest events.
    while (!events_.empty() && (events_.size() >= max_events_ || bytes_ + size > max_bytes_)) {
      bytes_ -= size_of(events_.front());
      events_.pop_front();
      ++dropped_;
      first_drop |= !dropping_;
      dropping_ = true;
    }
    events_.push_back(std::move(event));
    bytes_ += size;
    schedule = !drain_pending_;
    drain_pending_ = true;
  }
  if (first_drop) {
    log::warn("shell", "the page is not taking events: dropping the oldest while more than {} events or {} bytes wait",
              max_events_, max_bytes_);
  }
  return schedule;
}

std::vector<QueuedEvent> EventQueue::take() {
  std::lock_guard guard(lock_);
  drain_pending_ = false;
  dropping_ = false;
  bytes_ = 0;
  std::vector<QueuedEvent> out(std::make_move_iterator(events_.begin()), std::make_move_iterator(events_.end()));
  events_.clear();
  return out;
}

void EventQueue::unschedule() {
  std::lock_guard guard(lock_);
  drain_pending_ = false;
}

size_t EventQueue::dropped() const {
  std::lock_guard guard(lock_);
  return dropped_;
}

std::string delivery_script(std::string_view deliver_function, const std::vector<QueuedEvent>& events) {
  std::string batch = "[";
  for (size_t i = 0; i < events.size(); ++i) {
    if (i) batch += ',';
    batch += '[';
    batch += nlohmann::json(events[i].name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    batch += ',';
    batch += events[i].payload_json;
    batch += ']';
  }
  batch += ']';
  return std::string(deliver_function) + "(" + js_string_literal(batch) + ");";
}

}  // namespace shell
