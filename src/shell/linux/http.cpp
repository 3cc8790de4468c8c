#include "shell/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "shell/http_scope.h"
#include "shell/log.h"
#include "shell/url.h"

namespace shell {
namespace {

constexpr const char* kTarget = "shell::http";
constexpr long kMaxRedirects = 20;
const std::string kCancelled = "request cancelled";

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

struct Transfer {
  uint64_t id = 0;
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
  size_t buffer_limit = 0;

  std::mutex lock;
  // The response being received; reset for each interim or redirect response.
  long status = 0;
  std::string status_text;
  HeaderList received;
  long redirects = 0;
  bool following = false;  // the response in hand is a redirect about to be followed
  std::optional<HttpHead> head;
  std::vector<HttpClient::HeadCallback> head_waiters;
  std::deque<std::string> chunks;
  size_t buffered = 0;
  bool paused = false;
  bool finished = false;
  bool cancelled = false;
  std::optional<std::string> error;
  HttpClient::ChunkCallback read_waiter;
};

}  // namespace

struct HttpClient::Impl {
  size_t buffer_limit;
  size_t max_running;
  mutable std::mutex lock;
  std::map<uint64_t, std::shared_ptr<Transfer>> transfers;
  uint64_t next_id = 1;
  std::vector<std::function<void()>> commands;  // run on the transfer thread
  CURLM* multi = nullptr;
  std::atomic<bool> stopping{false};
  std::thread thread;

  Impl(size_t limit, size_t running) : buffer_limit(limit), max_running(running) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    multi = curl_multi_init();
    thread = std::thread([this] { loop(); });
  }

  ~Impl() {
    stopping = true;
    curl_multi_wakeup(multi);
    thread.join();
    for (auto& [id, t] : transfers) detach(*t);
    curl_multi_cleanup(multi);
  }

  void submit(std::function<void()> command) {
    {
      std::lock_guard guard(lock);
      commands.push_back(std::move(command));
    }
    curl_multi_wakeup(multi);
  }

  std::shared_ptr<Transfer> find(uint64_t id) const {
    std::lock_guard guard(lock);
    const auto it = transfers.find(id);
    return it == transfers.end() ? nullptr : it->second;
  }

  // Transfer thread only.
  void detach(Transfer& t) {
    if (!t.easy) return;
    curl_multi_remove_handle(multi, t.easy);
    curl_easy_cleanup(t.easy);
    curl_slist_free_all(t.header_list);
    t.easy = nullptr;
    t.header_list = nullptr;
  }

  void loop() {
    while (!stopping) {
      std::vector<std::function<void()>> pending;
      {
        std::lock_guard guard(lock);
        pending.swap(commands);
      }
      for (auto& c : pending) c();
      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        Transfer* raw = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&raw));
        if (auto t = raw ? find(raw->id) : nullptr) complete(t, msg->data.result);
        else if (raw) detach(*raw);
      }
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }

  // Transfer thread only. Sends the request on to the redirect's target when the response in hand
  // is one to follow; false when there is none to follow or the target is refused.
  bool follow(Transfer& t) {
    std::lock_guard guard(t.lock);
    if (!t.following || t.cancelled) return false;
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
    curl_multi_remove_handle(multi, t.easy);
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
    curl_multi_add_handle(multi, t.easy);
    return true;
  }

  void complete(const std::shared_ptr<Transfer>& t, CURLcode result) {
    if (result == CURLE_OK) {
      if (follow(*t)) return;
      std::lock_guard guard(t->lock);
      if (!t->refusal.empty()) result = CURLE_ABORTED_BY_CALLBACK;
    }
    std::vector<HeadCallback> head_waiters;
    ChunkCallback reader;
    std::expected<HttpHead, std::string> head_result = std::unexpected(std::string());
    std::expected<HttpChunk, std::string> chunk_result = HttpChunk{"", true};
    {
      std::lock_guard guard(t->lock);
      t->finished = true;
      if (result != CURLE_OK && !t->cancelled) {
        if (!t->refusal.empty()) t->error = t->refusal;
        else if (t->error_buffer[0]) t->error = std::string(t->error_buffer);
        else t->error = std::string(curl_easy_strerror(result));
      }
      if (!t->head) {
        if (!t->error && t->status) t->head = make_head(*t);
        if (!t->error && !t->head) t->error = "the server sent no response";
      }
      head_waiters.swap(t->head_waiters);
      if (t->head) head_result = *t->head;
      else head_result = std::unexpected(t->error.value_or(kCancelled));
      if (t->read_waiter && t->chunks.empty()) {
        reader = std::move(t->read_waiter);
        t->read_waiter = nullptr;
        if (t->error) chunk_result = std::unexpected(*t->error);
      }
    }
    detach(*t);
    for (auto& w : head_waiters) w(head_result);
    if (reader) reader(chunk_result);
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
    std::vector<HeadCallback> waiters;
    HttpHead head;
    {
      std::lock_guard guard(t->lock);
      if (t->head) return size * n;  // trailers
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
        bool follows = false;
        if (is_redirect(t->status) && t->redirects < kMaxRedirects) {
          for (const auto& [name, value] : t->received) {
            if (curl_strequal(name.c_str(), "location") && !value.empty()) follows = true;
          }
        }
        if (follows) {
          t->following = true;
          return size * n;
        }
        t->head = make_head(*t);
        head = *t->head;
        waiters.swap(t->head_waiters);
      } else if ((line.front() == ' ' || line.front() == '\t') && !t->received.empty()) {
        t->received.back().second += " " + trim(line);
      } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
        t->received.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
      }
    }
    for (auto& w : waiters) w(head);
    return size * n;
  }

  static size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * n;
    ChunkCallback reader;
    {
      std::lock_guard guard(t->lock);
      if (t->cancelled) return 0;  // aborts the transfer
      if (t->following) return len;  // a redirect's own body
      if (t->read_waiter) {
        reader = std::move(t->read_waiter);
        t->read_waiter = nullptr;
      } else {
        if (t->buffered >= t->buffer_limit) {
          t->paused = true;
          return CURL_WRITEFUNC_PAUSE;  // curl keeps these bytes and offers them again later
        }
        t->chunks.emplace_back(data, len);
        t->buffered += len;
        return len;
      }
    }
    reader(HttpChunk{std::string(data, len), false});
    return len;
  }
};

HttpClient::HttpClient(size_t buffer_limit, size_t max_running)
    : impl_(std::make_unique<Impl>(buffer_limit, max_running)) {}
HttpClient::~HttpClient() = default;

std::expected<uint64_t, std::string> HttpClient::start(HttpRequest request) {
  auto url = check_request(request);
  if (!url) return std::unexpected(url.error());

  auto t = std::make_shared<Transfer>();
  t->buffer_limit = impl_->buffer_limit;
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

  {
    std::lock_guard guard(impl_->lock);
    // Finished and cancelled requests hold no connection; the page may still read or close them.
    const auto running = std::count_if(impl_->transfers.begin(), impl_->transfers.end(), [](const auto& entry) {
      std::lock_guard transfer(entry.second->lock);
      return !entry.second->finished && !entry.second->cancelled;
    });
    if (static_cast<size_t>(running) >= impl_->max_running) {
      curl_slist_free_all(t->header_list);
      curl_easy_cleanup(easy);
      return std::unexpected(std::string("too many requests at once"));
    }
    t->id = impl_->next_id++;
    impl_->transfers[t->id] = t;
  }
  impl_->submit([impl = impl_.get(), t] {
    std::lock_guard guard(t->lock);
    if (!t->cancelled && t->easy) curl_multi_add_handle(impl->multi, t->easy);
  });
  return t->id;
}

void HttpClient::head(uint64_t id, HeadCallback callback) {
  auto t = impl_->find(id);
  if (!t) return callback(std::unexpected(std::string("unknown request")));
  std::expected<HttpHead, std::string> ready = std::unexpected(std::string());
  {
    std::lock_guard guard(t->lock);
    if (t->head) ready = *t->head;
    else if (t->cancelled) ready = std::unexpected(kCancelled);
    else if (t->finished) ready = std::unexpected(t->error.value_or(kCancelled));
    else {
      t->head_waiters.push_back(std::move(callback));
      return;
    }
  }
  callback(ready);
}

void HttpClient::read(uint64_t id, ChunkCallback callback) {
  auto t = impl_->find(id);
  if (!t) return callback(std::unexpected(std::string("unknown request")));
  std::expected<HttpChunk, std::string> ready = HttpChunk{};
  bool resume = false;
  {
    std::lock_guard guard(t->lock);
    if (!t->chunks.empty()) {
      std::string data;
      while (!t->chunks.empty() && data.size() < t->buffer_limit) {
        data += t->chunks.front();
        t->chunks.pop_front();
      }
      t->buffered -= data.size();
      if (t->paused && t->buffered < t->buffer_limit) {
        t->paused = false;
        resume = true;
      }
      ready = HttpChunk{std::move(data), false};
    } else if (t->cancelled) {
      ready = std::unexpected(kCancelled);
    } else if (t->finished) {
      if (t->error) ready = std::unexpected(*t->error);
      else ready = HttpChunk{"", true};
    } else if (t->read_waiter) {
      ready = std::unexpected(std::string("a body read is already waiting"));
    } else {
      t->read_waiter = std::move(callback);
      return;
    }
  }
  if (resume) {
    impl_->submit([t] {
      if (t->easy) curl_easy_pause(t->easy, CURLPAUSE_CONT);
    });
  }
  callback(std::move(ready));
}

void HttpClient::cancel(uint64_t id) {
  auto t = impl_->find(id);
  if (!t) return;
  std::vector<HeadCallback> head_waiters;
  ChunkCallback reader;
  {
    std::lock_guard guard(t->lock);
    if (t->cancelled) return;
    t->cancelled = true;
    t->chunks.clear();
    t->buffered = 0;
    head_waiters.swap(t->head_waiters);
    reader = std::move(t->read_waiter);
    t->read_waiter = nullptr;
  }
  impl_->submit([impl = impl_.get(), t] { impl->detach(*t); });
  for (auto& w : head_waiters) w(std::unexpected(kCancelled));
  if (reader) reader(std::unexpected(kCancelled));
}

void HttpClient::close(uint64_t id) {
  cancel(id);
  std::lock_guard guard(impl_->lock);
  impl_->transfers.erase(id);
}

size_t HttpClient::open_requests() const {
  std::lock_guard guard(impl_->lock);
  return impl_->transfers.size();
}

}  // namespace shell

namespace shell {

size_t HttpClient::buffered(uint64_t id) const {
  auto t = impl_->find(id);
  if (!t) return 0;
  std::lock_guard guard(t->lock);
  return t->buffered;
}

}  // namespace shell
