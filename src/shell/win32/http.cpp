// The page's HTTP client on Windows: not written yet (WinHTTP is to come). A request is checked
// as every backend checks it, so a refused one says why, and then refused as unavailable: nothing
// here ever pretends a transfer took place.
#include <mutex>

#include "shell/http.h"
#include "shell/http_scope.h"
#include "shell/log.h"

namespace shell {
namespace {

constexpr const char* kUnavailable = "HTTP requests are not available on Windows yet";

}  // namespace

struct HttpClient::Impl {};

HttpClient::HttpClient(size_t, size_t) : impl_(std::make_unique<Impl>()) {}
HttpClient::~HttpClient() = default;

std::expected<uint64_t, std::string> HttpClient::start(HttpRequest request) {
  if (auto checked = check_request(request); !checked) return std::unexpected(checked.error());
  static std::once_flag told;
  std::call_once(told, [] { log::warn("shell::http", "{}", kUnavailable); });
  return std::unexpected(std::string(kUnavailable));
}

// No request is ever started, so every id is unknown, as a closed one is on Linux.
void HttpClient::head(uint64_t, HeadCallback callback) { callback(std::unexpected(std::string("unknown request"))); }
void HttpClient::read(uint64_t, ChunkCallback callback) { callback(std::unexpected(std::string("unknown request"))); }
void HttpClient::cancel(uint64_t) {}
void HttpClient::close(uint64_t) {}
size_t HttpClient::open_requests() const { return 0; }
size_t HttpClient::buffered(uint64_t) const { return 0; }

}  // namespace shell
