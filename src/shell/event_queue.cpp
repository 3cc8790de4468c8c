#include "shell/event_queue.h"

#include <nlohmann/json.hpp>

#include <iterator>

#include "shell/js_escape.h"

namespace shell {

bool EventQueue::push(std::string name, std::string payload_json) {
  std::lock_guard guard(lock_);
  if (events_.size() >= limit_) {
    // The page has not taken anything for a long time; keep the newest events.
    events_.pop_front();
    ++dropped_;
  }
  events_.push_back({std::move(name), std::move(payload_json)});
  if (drain_pending_) return false;
  drain_pending_ = true;
  return true;
}

std::vector<QueuedEvent> EventQueue::take() {
  std::lock_guard guard(lock_);
  drain_pending_ = false;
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
