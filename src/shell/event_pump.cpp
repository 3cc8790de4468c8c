#include "shell/event_pump.h"

#include <chrono>
#include <utility>

#include "shell/bridge_script.h"
#include "shell/event_queue.h"
#include "shell/main_thread.h"

namespace shell {
namespace {

// Events go to the page in batches, one at a time: the next leaves once the page has run the
// last. However fast events come, the page then gets to draw between batches, and what it cannot
// take yet waits here (bounded by the queue) instead of in one script of unbounded size. How many
// a batch carries follows how fast the page runs them (BatchPacer).
constexpr size_t kBatchBytes = 1024 * 1024;

}  // namespace

struct EventPump::Impl : std::enable_shared_from_this<Impl> {
  Impl(Evaluate e, DeliveryForm form) : evaluate(std::move(e)), queue(form) {}

  // Main thread.
  void drain();
  void schedule_drain() {
    post_to_main([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->drain();
    });
  }

  Evaluate evaluate;
  EventQueue queue;  // any thread
  // The rest: main thread.
  BatchPacer pacer;
  bool page_ready = false;
  bool delivering = false;  // a batch of events is on its way to the page
  uint64_t page_loads = 0;  // loads started, so a late answer of an earlier page is told apart
};

void EventPump::Impl::drain() {
  if (!page_ready) {
    queue.unschedule();  // delivered once the page has loaded
    return;
  }
  if (delivering) return;  // drained again when the page has run the batch on its way
  const auto events = queue.take(pacer.next(), kBatchBytes);
  if (events.empty()) return;
  const std::string script = delivery_script(kDeliverFunction, events, queue.form());
  delivering = true;
  const uint64_t page = page_loads;
  const size_t count = events.size();
  const auto sent_at = std::chrono::steady_clock::now();
  evaluate(script, [weak = weak_from_this(), page, count, sent_at] {
    auto self = weak.lock();
    // A page loaded since has deliveries of its own.
    if (!self || page != self->page_loads) return;
    const auto took = std::chrono::steady_clock::now() - sent_at;
    self->pacer.answered(count, std::chrono::duration_cast<std::chrono::microseconds>(took).count());
    self->delivering = false;
    self->drain();
  });
}

EventPump::EventPump(Evaluate evaluate, DeliveryForm form)
    : impl_(std::make_shared<Impl>(std::move(evaluate), form)) {}

EventPump::~EventPump() = default;

void EventPump::emit(std::string_view event, std::string payload_json) {
  if (impl_->queue.push(std::string(event), std::move(payload_json))) impl_->schedule_drain();
}

void EventPump::page_loading() {
  impl_->page_ready = false;
  impl_->delivering = false;
  ++impl_->page_loads;
}

void EventPump::page_loaded() {
  impl_->page_ready = true;
  impl_->drain();
}

void EventPump::page_gone() { impl_->page_ready = false; }

std::size_t EventPump::dropped() const { return impl_->queue.dropped(); }

}  // namespace shell
