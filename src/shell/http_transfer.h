#pragma once
// The bookkeeping of the page's HTTP transfers, the same for every backend: the response head,
// arriving once; body pieces handed to a waiting read or buffered up to a bound; the end, an error
// or a cancel delivered to whoever waits; and the table of requests by number. A backend only
// talks to its HTTP library and reports here what arrives (shell/linux/http.cpp: libcurl,
// shell/win32/http.cpp: WinHTTP).
//
// The page's calls (head, read, cancel) answer from this state at once or register a callback;
// the backend's thread calls the callbacks when it reports. Callbacks are called with no lock
// held; an exception from one called by the backend's thread or by a cancel is logged, never
// passed on.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/http.h"

namespace shell {

// What waiting calls fail with once the page has cancelled the request.
inline constexpr const char* kHttpCancelled = "request cancelled";

class HttpTransfer {
 public:
  explicit HttpTransfer(size_t buffer_limit) : buffer_limit_(buffer_limit) {}
  virtual ~HttpTransfer() = default;
  HttpTransfer(const HttpTransfer&) = delete;
  HttpTransfer& operator=(const HttpTransfer&) = delete;

  // ---- the page's side
  void head(HttpClient::HeadCallback callback);
  void read(HttpClient::ChunkCallback callback);
  // Fails what waits with "request cancelled", drops the buffered body and calls stop(); false
  // when it was cancelled already.
  bool cancel();
  // Cancels without calling anyone back: the client is going away.
  void abandon();
  size_t buffered() const;
  // Neither ended nor cancelled: it still holds a connection.
  bool running() const;

  // ---- the backend's side
  bool cancelled() const;
  bool has_head() const;
  // The final response's head, to whoever waits for it; false when cancelled (nobody is called).
  bool publish_head(const HttpHead& head);
  enum class Delivery { taken, full, cancelled };
  // A piece of the body, to a waiting read or into the buffer. `full` when `buffer_limit` bytes
  // are unread already: the piece is not taken, and resume() is called once a read has made room.
  Delivery deliver(std::string piece);
  // Blocks until the buffer has room (true) or the request is cancelled (false).
  bool wait_for_room();
  // The transfer has ended: with `error`, or complete (then a missing head is an error too).
  // What waits is answered; buffered pieces stay readable, and the end or error comes after them.
  void finish(std::optional<std::string> error);

 protected:
  // Called with no lock held, on the thread of the call that caused it.
  virtual void stop() {}
  virtual void resume() {}

 private:
  const size_t buffer_limit_;
  mutable std::mutex lock_;
  std::condition_variable room_;
  std::optional<HttpHead> head_;
  std::vector<HttpClient::HeadCallback> head_waiters_;
  HttpClient::ChunkCallback read_waiter_;
  std::deque<std::string> chunks_;
  size_t buffered_ = 0;
  bool paused_ = false;
  bool finished_ = false;
  bool cancelled_ = false;
  std::optional<std::string> error_;
};

// The requests of one client by number, with the cap on how many run at once.
class HttpTransfers {
 public:
  explicit HttpTransfers(size_t max_running) : max_running_(max_running) {}

  // Its number, or "too many requests at once" while `max_running` others still run.
  std::expected<uint64_t, std::string> add(std::shared_ptr<HttpTransfer> transfer);
  std::shared_ptr<HttpTransfer> find(uint64_t id) const;
  std::vector<std::shared_ptr<HttpTransfer>> all() const;

  // HttpClient's calls; an unknown number fails with "unknown request".
  void head(uint64_t id, HttpClient::HeadCallback callback) const;
  void read(uint64_t id, HttpClient::ChunkCallback callback) const;
  void cancel(uint64_t id) const;
  void close(uint64_t id);
  size_t size() const;
  size_t buffered(uint64_t id) const;

 private:
  const size_t max_running_;
  mutable std::mutex lock_;
  std::map<uint64_t, std::shared_ptr<HttpTransfer>> transfers_;
  uint64_t next_id_ = 1;
};

}  // namespace shell
