#pragma once
// Native events on their way to the page, the same on every platform: queued from any thread,
// delivered on the main loop in batches of one script each, the next batch only once the page has
// run the last (BatchPacer sizes them), and held while the page is loading.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "shell/event_queue.h"

namespace shell {

class EventPump {
 public:
  // Runs `script` in the page (main thread) and calls `done` once, on the main thread, once the
  // page has run it or once it cannot (the page went away); `done` may also be called at once.
  using Evaluate = std::function<void(const std::string& script, std::function<void()> done)>;

  explicit EventPump(Evaluate evaluate, DeliveryForm form = DeliveryForm::json_string);
  ~EventPump();
  EventPump(const EventPump&) = delete;
  EventPump& operator=(const EventPump&) = delete;

  // Any thread. `payload_json` is valid JSON text, kept byte for byte. In the json_value form it
  // becomes part of the delivery script as it is, so it must come from a JSON serializer, never
  // from outside input unparsed.
  void emit(std::string_view event, std::string payload_json);

  // Main thread: a page load started (what is queued waits for it) / the page has loaded.
  void page_loading();
  void page_loaded();
  // Main thread: the page's process ended; what is queued waits until a page has loaded again.
  // A batch already on its way still counts as on its way until its `done` or the next load.
  void page_gone();

  // Events dropped because the page took nothing for too long.
  std::size_t dropped() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace shell
