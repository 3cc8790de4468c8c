#include "shell/event_queue.h"

#include <nlohmann/json.hpp>

#include <iterator>

#include "shell/js_escape.h"
#include "shell/log.h"

namespace shell {

namespace {
size_t size_of(const QueuedEvent& e) { return e.name.size() + e.literal.size(); }

std::string literal_of(DeliveryForm form, const std::string& name, const std::string& payload_json) {
  std::string pair = "[";
  pair += nlohmann::json(name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  pair += ',';
  pair += payload_json;
  pair += ']';
  if (form == DeliveryForm::json_value) return pair;
  std::string literal;
  literal.reserve(pair.size() + pair.size() / 4);
  append_js_string_chars(literal, pair);
  return literal;
}
}  // namespace

bool EventQueue::push(std::string name, std::string payload_json) {
  std::string literal = literal_of(form_, name, payload_json);  // outside the lock: the costly part
  bool first_drop = false;
  bool schedule = false;
  {
    std::lock_guard guard(lock_);
    QueuedEvent event{std::move(name), std::move(literal)};
    const size_t size = size_of(event);
    // The page has not taken anything for a long time; keep the newest events.
    while (!events_.empty() && (events_.size() >= max_events_ || bytes_ + size > max_bytes_)) {
      bytes_ -= size_of(events_.front());
      events_.pop_front();
      if (!dropping_) {
        first_drop = true;
        dropped_at_flood_ = dropped_;
      }
      ++dropped_;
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

std::vector<QueuedEvent> EventQueue::take(size_t max_events, size_t max_bytes) {
  std::vector<QueuedEvent> out;
  size_t dropped_in_flood = 0;
  {
    std::lock_guard guard(lock_);
    drain_pending_ = false;
    size_t bytes = 0;
    while (!events_.empty() && out.size() < max_events) {
      const size_t size = size_of(events_.front());
      if (!out.empty() && bytes + size > max_bytes) break;
      bytes += size;
      out.push_back(std::move(events_.front()));
      events_.pop_front();
    }
    bytes_ -= bytes;
    // A flood is told of at its first drop and once more, with its count, when the page has
    // caught up with it.
    if (events_.empty() && dropping_) {
      dropping_ = false;
      dropped_in_flood = dropped_ - dropped_at_flood_;
    }
  }
  if (dropped_in_flood > 0) log::warn("shell", "the page caught up; {} events were dropped", dropped_in_flood);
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

std::string delivery_script(std::string_view deliver_function, const std::vector<QueuedEvent>& events,
                            DeliveryForm form) {
  const bool quoted = form == DeliveryForm::json_string;
  size_t size = deliver_function.size() + 8;
  for (const auto& e : events) size += e.literal.size() + 1;
  std::string script;
  script.reserve(size);
  script += deliver_function;
  script += quoted ? "(\"[" : "([";
  for (size_t i = 0; i < events.size(); ++i) {
    if (i) script += ',';
    script += events[i].literal;
  }
  script += quoted ? "]\");" : "]);";
  return script;
}

}  // namespace shell
