#include "shell/http_transfer.h"

#include <algorithm>

#include "shell/log.h"

namespace shell {
namespace {

constexpr const char* kTarget = "shell::http";

template <typename F, typename A>
void call_back(const char* what, F& callback, A&& answer) {
  try {
    callback(std::forward<A>(answer));
  } catch (const std::exception& e) {
    log::error(kTarget, "the {} callback failed: {}", what, e.what());
  } catch (...) {
    log::error(kTarget, "the {} callback failed", what);
  }
}

std::unexpected<std::string> cancelled_error() { return std::unexpected(std::string(kHttpCancelled)); }

}  // namespace

void HttpTransfer::head(HttpClient::HeadCallback callback) {
  std::expected<HttpHead, std::string> ready = std::unexpected(std::string());
  {
    std::lock_guard guard(lock_);
    if (head_) ready = *head_;
    else if (cancelled_) ready = cancelled_error();
    else if (finished_) ready = std::unexpected(error_.value_or(kHttpCancelled));
    else {
      head_waiters_.push_back(std::move(callback));
      return;
    }
  }
  callback(ready);
}

void HttpTransfer::read(HttpClient::ChunkCallback callback) {
  std::expected<HttpChunk, std::string> ready = HttpChunk{};
  bool resumed = false;
  {
    std::lock_guard guard(lock_);
    if (!chunks_.empty()) {
      std::string data;
      while (!chunks_.empty() && data.size() < buffer_limit_) {
        data += chunks_.front();
        chunks_.pop_front();
      }
      buffered_ -= data.size();
      if (buffered_ < buffer_limit_) {
        room_.notify_all();
        resumed = std::exchange(paused_, false);
      }
      ready = HttpChunk{std::move(data), false};
    } else if (cancelled_) {
      ready = cancelled_error();
    } else if (finished_) {
      if (error_) ready = std::unexpected(*error_);
      else ready = HttpChunk{"", true};
    } else if (read_waiter_) {
      ready = std::unexpected(std::string("a body read is already waiting"));
    } else {
      read_waiter_ = std::move(callback);
      return;
    }
  }
  if (resumed) resume();
  callback(std::move(ready));
}

bool HttpTransfer::cancel() {
  std::vector<HttpClient::HeadCallback> head_waiters;
  HttpClient::ChunkCallback reader;
  {
    std::lock_guard guard(lock_);
    if (cancelled_) return false;
    cancelled_ = true;
    chunks_.clear();
    buffered_ = 0;
    room_.notify_all();
    head_waiters.swap(head_waiters_);
    reader = std::exchange(read_waiter_, nullptr);
  }
  stop();
  for (auto& w : head_waiters) call_back("response head", w, cancelled_error());
  if (reader) call_back("body", reader, cancelled_error());
  return true;
}

void HttpTransfer::abandon() {
  {
    std::lock_guard guard(lock_);
    head_waiters_.clear();
    read_waiter_ = nullptr;
  }
  cancel();
}

size_t HttpTransfer::buffered() const {
  std::lock_guard guard(lock_);
  return buffered_;
}

bool HttpTransfer::running() const {
  std::lock_guard guard(lock_);
  return !finished_ && !cancelled_;
}

bool HttpTransfer::cancelled() const {
  std::lock_guard guard(lock_);
  return cancelled_;
}

bool HttpTransfer::has_head() const {
  std::lock_guard guard(lock_);
  return head_.has_value();
}

bool HttpTransfer::publish_head(const HttpHead& head) {
  std::vector<HttpClient::HeadCallback> waiters;
  {
    std::lock_guard guard(lock_);
    if (cancelled_) return false;
    head_ = head;
    waiters.swap(head_waiters_);
  }
  for (auto& w : waiters) call_back("response head", w, head);
  return true;
}

HttpTransfer::Delivery HttpTransfer::deliver(std::string piece) {
  HttpClient::ChunkCallback reader;
  {
    std::lock_guard guard(lock_);
    if (cancelled_) return Delivery::cancelled;
    if (read_waiter_) {
      reader = std::exchange(read_waiter_, nullptr);
    } else if (buffered_ >= buffer_limit_) {
      paused_ = true;
      return Delivery::full;
    } else {
      buffered_ += piece.size();
      chunks_.push_back(std::move(piece));
      return Delivery::taken;
    }
  }
  call_back("body", reader, HttpChunk{std::move(piece), false});
  return Delivery::taken;
}

bool HttpTransfer::wait_for_room() {
  std::unique_lock guard(lock_);
  room_.wait(guard, [&] { return cancelled_ || buffered_ < buffer_limit_; });
  return !cancelled_;
}

void HttpTransfer::finish(std::optional<std::string> error) {
  std::vector<HttpClient::HeadCallback> head_waiters;
  HttpClient::ChunkCallback reader;
  std::expected<HttpHead, std::string> head_result = std::unexpected(std::string());
  std::expected<HttpChunk, std::string> chunk_result = HttpChunk{"", true};
  {
    std::lock_guard guard(lock_);
    finished_ = true;
    if (error && !cancelled_) error_ = std::move(error);
    if (!head_ && !error_ && !cancelled_) error_ = "the server sent no response";
    head_waiters.swap(head_waiters_);
    if (head_) head_result = *head_;
    else head_result = std::unexpected(error_.value_or(kHttpCancelled));
    if (read_waiter_ && chunks_.empty()) {
      reader = std::exchange(read_waiter_, nullptr);
      if (error_) chunk_result = std::unexpected(*error_);
    }
  }
  for (auto& w : head_waiters) call_back("response head", w, head_result);
  if (reader) call_back("body", reader, chunk_result);
}

std::expected<uint64_t, std::string> HttpTransfers::add(std::shared_ptr<HttpTransfer> transfer) {
  std::lock_guard guard(lock_);
  // Ended and cancelled requests hold no connection; the page may still read or close them.
  const auto running =
      std::count_if(transfers_.begin(), transfers_.end(), [](const auto& entry) { return entry.second->running(); });
  if (static_cast<size_t>(running) >= max_running_) return std::unexpected(std::string("too many requests at once"));
  const uint64_t id = next_id_++;
  transfers_[id] = std::move(transfer);
  return id;
}

std::shared_ptr<HttpTransfer> HttpTransfers::find(uint64_t id) const {
  std::lock_guard guard(lock_);
  const auto it = transfers_.find(id);
  return it == transfers_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<HttpTransfer>> HttpTransfers::all() const {
  std::lock_guard guard(lock_);
  std::vector<std::shared_ptr<HttpTransfer>> out;
  for (const auto& [id, t] : transfers_) out.push_back(t);
  return out;
}

void HttpTransfers::head(uint64_t id, HttpClient::HeadCallback callback) const {
  auto t = find(id);
  if (!t) return callback(std::unexpected(std::string("unknown request")));
  t->head(std::move(callback));
}

void HttpTransfers::read(uint64_t id, HttpClient::ChunkCallback callback) const {
  auto t = find(id);
  if (!t) return callback(std::unexpected(std::string("unknown request")));
  t->read(std::move(callback));
}

void HttpTransfers::cancel(uint64_t id) const {
  if (auto t = find(id)) t->cancel();
}

void HttpTransfers::close(uint64_t id) {
  cancel(id);
  std::lock_guard guard(lock_);
  transfers_.erase(id);
}

size_t HttpTransfers::size() const {
  std::lock_guard guard(lock_);
  return transfers_.size();
}

size_t HttpTransfers::buffered(uint64_t id) const {
  auto t = find(id);
  return t ? t->buffered() : 0;
}

void HttpClient::head(uint64_t id, HeadCallback callback) { transfers_->head(id, std::move(callback)); }
void HttpClient::read(uint64_t id, ChunkCallback callback) { transfers_->read(id, std::move(callback)); }
void HttpClient::cancel(uint64_t id) { transfers_->cancel(id); }
void HttpClient::close(uint64_t id) { transfers_->close(id); }
size_t HttpClient::open_requests() const { return transfers_->size(); }
size_t HttpClient::buffered(uint64_t id) const { return transfers_->buffered(id); }

}  // namespace shell
