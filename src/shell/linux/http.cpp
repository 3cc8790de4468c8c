#include "shell/http.h"

#include <curl/curl.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "shell/http_scope.h"
#include "shell/http_transfer.h"
#include "shell/log.h"
#include "shell/url.h"

namespace shell {
namespace {

constexpr const char* kTarget = "shell::http";
constexpr long kMaxRedirects = 20;

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return std::string(s);
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string origin_of(const std::string& url) {
  const auto parsed = parse_url(url);
  return parsed ? parsed->origin() : "null";
}

// The page's headers as curl takes them: without the "Expect: 100-continue" round trip, and
// without a default Content-Type curl would add.
curl_slist* header_list_for(const HeaderList& headers) {
  curl_slist* list = curl_slist_append(nullptr, "Expect:");
  bool has_content_type = false;
  for (const auto& [name, value] : headers) {
    has_content_type = has_content_type || curl_strequal(name.c_str(), "content-type");
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    list = curl_slist_append(list, line.c_str());
  }
  if (!has_content_type) list = curl_slist_append(list, "Content-Type:");
  return list;
}

// The transfer thread's multi handle and the commands other threads hand it.
struct Loop {
  std::mutex lock;
  std::vector<std::function<void()>> commands;
  CURLM* multi = nullptr;

  void submit(std::function<void()> command) {
    {
      std::lock_guard guard(lock);
      commands.push_back(std::move(command));
    }
    curl_multi_wakeup(multi);
  }
};

// One request as libcurl runs it. Apart from the shared state of HttpTransfer, everything here
// is touched only on the transfer thread.
struct Transfer : HttpTransfer, std::enable_shared_from_this<Transfer> {
  Transfer(Loop& loop, size_t buffer_limit) : HttpTransfer(buffer_limit), loop(loop) {}

  Loop& loop;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  // What is sent; redirects are followed here, not by curl, so that each target is checked
  // before anything connects to it and the page's headers stay with the origin it gave them for.
  std::string method;
  std::string origin;
  HeaderList headers;
  std::string request_body;
  char error_buffer[CURL_ERROR_SIZE] = "";
  std::string refusal;  // set when a redirect led outside the allowed addresses
  // The response being received; reset for each interim or redirect response.
  long status = 0;
  std::string status_text;
  HeaderList received;
  long redirects = 0;
  bool following = false;  // the response in hand is a redirect about to be followed

  void detach() {
    if (!easy) return;
    curl_multi_remove_handle(loop.multi, easy);
    curl_easy_cleanup(easy);
    curl_slist_free_all(header_list);
    easy = nullptr;
    header_list = nullptr;
  }

 protected:
  void stop() override {
    loop.submit([self = shared_from_this()] { self->detach(); });
  }
  void resume() override {
    loop.submit([self = shared_from_this()] {
      if (self->easy) curl_easy_pause(self->easy, CURLPAUSE_CONT);
    });
  }
};

}  // namespace

struct HttpClient::Impl {
  size_t buffer_limit;
  HttpTransfers& transfers;
  Loop loop;
  std::atomic<bool> stopping{false};
  std::thread thread;

  Impl(size_t limit, HttpTransfers& transfers) : buffer_limit(limit), transfers(transfers) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    loop.multi = curl_multi_init();
    thread = std::thread([this] { run(); });
  }

  ~Impl() {
    stopping = true;
    curl_multi_wakeup(loop.multi);
    thread.join();
    for (auto& t : transfers.all()) static_cast<Transfer&>(*t).detach();
    curl_multi_cleanup(loop.multi);
  }

  void run() {
    pthread_setname_np(pthread_self(), "http-transfers");
    while (!stopping) {
      std::vector<std::function<void()>> pending;
      {
        std::lock_guard guard(loop.lock);
        pending.swap(loop.commands);
      }
      for (auto& c : pending) c();
      int running = 0;
      curl_multi_perform(loop.multi, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(loop.multi, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        Transfer* t = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
        // Held alive by the table, or by the command that will detach it.
        if (t) complete(*t, msg->data.result);
      }
      // curl shortens the wait to its own timers of the transfers in flight; with none, only a
      // command or the end wakes the thread (curl_multi_wakeup).
      curl_multi_poll(loop.multi, nullptr, 0, INT_MAX, nullptr);
    }
  }

  // Transfer thread only. Sends the request on to the redirect's target when the response in hand
  // is one to follow; false when there is none to follow or the target is refused.
  bool follow(Transfer& t) {
    if (!t.following || t.cancelled()) return false;
    t.following = false;
    char* location = nullptr;
    if (curl_easy_getinfo(t.easy, CURLINFO_REDIRECT_URL, &location) != CURLE_OK || !location) return false;
    const auto target = check_http_url(location);
    if (!target) {
      t.refusal = target.error();
      return false;
    }
    bool rebuild = false;
    if (!t.headers.empty() && origin_of(*target) != t.origin) {
      t.headers.clear();
      rebuild = true;
    }
    // As browsers do: 303 turns any method but HEAD into GET, 301 and 302 turn POST into GET;
    // the body goes, and the headers that described it.
    if ((t.status == 303 && t.method != "HEAD") || ((t.status == 301 || t.status == 302) && t.method == "POST")) {
      t.method = "GET";
      t.request_body.clear();
      std::erase_if(t.headers, [](const auto& h) { return curl_strnequal(h.first.c_str(), "content-", 8); });
      rebuild = true;
      curl_easy_setopt(t.easy, CURLOPT_CUSTOMREQUEST, nullptr);
      curl_easy_setopt(t.easy, CURLOPT_HTTPGET, 1L);
    }
    curl_multi_remove_handle(loop.multi, t.easy);
    if (rebuild) {
      curl_slist_free_all(t.header_list);
      t.header_list = header_list_for(t.headers);
      curl_easy_setopt(t.easy, CURLOPT_HTTPHEADER, t.header_list);
    }
    curl_easy_setopt(t.easy, CURLOPT_URL, target->c_str());
    ++t.redirects;
    t.status = 0;
    t.status_text.clear();
    t.received.clear();
    t.error_buffer[0] = '\0';
    curl_multi_add_handle(loop.multi, t.easy);
    return true;
  }

  // Transfer thread only.
  void complete(Transfer& t, CURLcode result) {
    if (result == CURLE_OK && follow(t)) return;
    std::optional<std::string> error;
    if (!t.refusal.empty()) error = t.refusal;
    else if (result != CURLE_OK) error = t.error_buffer[0] ? std::string(t.error_buffer) : curl_easy_strerror(result);
    // A response without a body may end before its head was handed on.
    if (!error && !t.has_head() && t.status) t.publish_head(make_head(t));
    t.detach();
    t.finish(std::move(error));
  }

  static HttpHead make_head(Transfer& t) {
    HttpHead head{t.status, t.status_text, "", t.received};
    char* url = nullptr;
    if (t.easy && curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) head.url = url;
    return head;
  }

  static size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::string_view line(data, size * n);
    if (t->has_head()) return size * n;  // trailers
    if (line.starts_with("HTTP/")) {
      t->received.clear();
      t->following = false;
      const auto sp = line.find(' ');
      const std::string rest = sp == std::string_view::npos ? "" : trim(line.substr(sp + 1));
      t->status = std::atol(rest.c_str());
      const auto sp2 = rest.find(' ');
      t->status_text = sp2 == std::string::npos ? "" : rest.substr(sp2 + 1);
    } else if (trim(line).empty()) {
      if (t->status / 100 == 1) return size * n;  // interim response
      if (is_redirect(t->status) && t->redirects < kMaxRedirects) {
        for (const auto& [name, value] : t->received) {
          if (curl_strequal(name.c_str(), "location") && !value.empty()) t->following = true;
        }
      }
      if (!t->following) t->publish_head(make_head(*t));
    } else if ((line.front() == ' ' || line.front() == '\t') && !t->received.empty()) {
      t->received.back().second += " " + trim(line);
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      t->received.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    return size * n;
  }

  static size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * n;
    if (t->following) return t->cancelled() ? 0 : len;  // a redirect's own body
    switch (t->deliver(std::string(data, len))) {
      case HttpTransfer::Delivery::taken:
        return len;
      case HttpTransfer::Delivery::full:
        return CURL_WRITEFUNC_PAUSE;  // curl keeps these bytes and offers them again later
      case HttpTransfer::Delivery::cancelled:
        break;
    }
    return 0;  // aborts the transfer
  }
};

HttpClient::HttpClient(size_t buffer_limit, size_t max_running)
    : transfers_(std::make_unique<HttpTransfers>(max_running)),
      impl_(std::make_unique<Impl>(buffer_limit, *transfers_)) {}
HttpClient::~HttpClient() = default;

std::expected<uint64_t, std::string> HttpClient::start(HttpRequest request) {
  auto url = check_request(request);
  if (!url) return std::unexpected(url.error());

  auto t = std::make_shared<Transfer>(impl_->loop, impl_->buffer_limit);
  CURL* easy = curl_easy_init();
  if (!easy) return std::unexpected(std::string("cannot create a request"));
  t->easy = easy;
  curl_easy_setopt(easy, CURLOPT_URL, url->c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t->error_buffer);
  curl_easy_setopt(easy, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Impl::on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Impl::on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, t.get());

  if (request.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET" || request.body) {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    t->request_body = std::move(*request.body);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, t->request_body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->request_body.size()));
  }
  t->method = request.method;
  t->origin = origin_of(*url);
  t->headers = std::move(request.headers);
  t->header_list = header_list_for(t->headers);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t->header_list);

  auto id = transfers_->add(t);
  if (!id) {
    curl_slist_free_all(t->header_list);
    curl_easy_cleanup(easy);
    return id;
  }
  impl_->loop.submit([t] {
    if (!t->cancelled() && t->easy) curl_multi_add_handle(t->loop.multi, t->easy);
  });
  return id;
}

}  // namespace shell
