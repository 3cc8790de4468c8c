#pragma once
// HTTP for the page: transfers run on the client's own threads; the page's calls wait on
// callbacks, never on a blocked thread. Bodies arrive in chunks as the server sends them and are
// buffered only up to a bound the page has not read yet; beyond it the transfer pauses.
// Linux: libcurl, one transfer thread for every request (shell/linux/http.cpp). Windows: WinHTTP,
// one thread per transfer (shell/win32/http.cpp). Both check each request with
// shell/http_scope.h before anything connects, and keep what the page sees of each transfer in
// shell/http_transfer.h.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace shell {

class HttpTransfers;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HeaderList headers;
  std::optional<std::string> body;
};

struct HttpHead {
  long status = 0;
  std::string status_text;
  std::string url;  // after redirects
  HeaderList headers;
};

struct HttpChunk {
  std::string data;
  bool done = false;
};

class HttpClient {
 public:
  using HeadCallback = std::function<void(std::expected<HttpHead, std::string>)>;
  using ChunkCallback = std::function<void(std::expected<HttpChunk, std::string>)>;

  // `buffer_limit`: unread body bytes kept per request before the transfer pauses.
  // `max_running`: transfers under way at once; start() refuses more ("too many requests at once").
  explicit HttpClient(size_t buffer_limit = 1 << 20, size_t max_running = 64);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Checks the request (URL scope, method, headers, the number under way) and starts it; nothing
  // connects when the check fails.
  std::expected<uint64_t, std::string> start(HttpRequest request);
  // Calls back once the response head is in (at once if it already is), or with the error.
  void head(uint64_t id, HeadCallback callback);
  // Calls back with the next body bytes as they arrive, or done, or the error.
  void read(uint64_t id, ChunkCallback callback);
  // Stops the transfer; waiting calls fail with "request cancelled".
  void cancel(uint64_t id);
  // Forgets the request (cancelling it if it still runs).
  void close(uint64_t id);
  size_t open_requests() const;
  // Body bytes received for `id` that have not been read yet.
  size_t buffered(uint64_t id) const;

 private:
  // The requests' state (shell/http_transfer.h), the same for every backend; it outlives `impl_`,
  // which reports into it.
  std::unique_ptr<HttpTransfers> transfers_;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace shell
