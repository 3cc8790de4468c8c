// The page's HTTP client on Windows: WinHTTP, synchronous, one thread of the client's per transfer
// (at most max_running), so that no call of the page's ever waits on the network. It behaves as the
// Linux client does: the same checks before anything connects, redirects followed here hop by hop
// with each target checked, the body handed on in pieces as it arrives and the transfer held while
// the page has buffer_limit bytes unread, cancel from any thread.
//
// No Accept-Encoding is sent, so servers answer in identity: WinHTTP's own decompression fails
// under Wine and knows no Brotli, and the page reads bodies as they come.
#include "shell/http.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "os/win32/wide.h"
#include "shell/http_scope.h"
#include "shell/http_transfer.h"
#include "shell/log.h"
#include "shell/url.h"
#include "shell/win32/http_errors.h"
#include "shell/win32/http_limits.h"
#include "shell/win32/http_redirect.h"

namespace shell {
namespace {

using tarvel::os::win32::narrow;
using tarvel::os::win32::widen;
using namespace win32_http;

constexpr const char* kTarget = "shell::http";
const std::string kCancelled = kHttpCancelled;
// The most body bytes taken from WinHTTP at once.
constexpr DWORD kReadSize = 64 * 1024;

std::mutex limits_lock;
Limits current_limits;

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return std::string(s);
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The status line's reason phrase and the header lines of WINHTTP_QUERY_RAW_HEADERS_CRLF.
void parse_raw_headers(std::string_view raw, std::string& status_text, HeaderList& headers) {
  bool first = true;
  while (!raw.empty()) {
    const auto end = std::min(raw.find('\n'), raw.size());
    std::string_view line = raw.substr(0, end);
    raw.remove_prefix(std::min(end + 1, raw.size()));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      first = false;
      const auto sp = line.find(' ');
      const std::string rest = sp == std::string_view::npos ? "" : trim(line.substr(sp + 1));
      const auto sp2 = rest.find(' ');
      status_text = sp2 == std::string::npos ? "" : rest.substr(sp2 + 1);
    } else if (trim(line).empty()) {
      continue;
    } else if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
      headers.back().second += " " + trim(line);
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
  }
}

struct Handle {
  HINTERNET h = nullptr;
  ~Handle() {
    if (h) WinHttpCloseHandle(h);
  }
};

struct Transfer : HttpTransfer {
  using HttpTransfer::HttpTransfer;

  // What is sent, and where; worker only once started.
  std::string url;
  std::string first_origin;
  Hop hop;

  std::mutex handle_lock;
  HINTERNET request = nullptr;  // the hop under way; whoever takes it out of here closes it

 protected:
  // Closing the request handle makes a call blocked on it in the worker return (Windows:
  // ERROR_WINHTTP_OPERATION_CANCELLED; Wine only once the socket has something). The worker
  // checks for a cancel before each call, so after this it touches the handle only if it was
  // already on its way into a call.
  void stop() override {
    std::lock_guard guard(handle_lock);
    if (request) {
      WinHttpCloseHandle(request);
      request = nullptr;
    }
  }
};

// What the workers share with the client; it lives until the last of them has ended, which may
// be after the client: under Wine a closed request's blocked receive returns only once the
// server sends or closes, and nothing waits for that.
struct Session {
  HINTERNET handle = nullptr;
  Limits limits;
  // Held while a worker takes a callback and calls it, so that once the client has gone none is
  // called any more; callbacks are short (they hand the answer on).
  std::mutex calling;

  ~Session() {
    if (handle) WinHttpCloseHandle(handle);
  }
};

class Worker {
 public:
  Worker(Session& session, Transfer& t, uint64_t id) : s_(session), t_(t), id_(id) {}

  void run() {
    auto outcome = transfer();
    finish(outcome);
  }

 private:
  Session& s_;
  Transfer& t_;
  uint64_t id_;
  std::string host_;
  int port_ = 0;
  std::chrono::steady_clock::time_point hop_started_;

  std::unexpected<std::string> failed(Phase phase) {
    const DWORD code = GetLastError();
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - hop_started_);
    return std::unexpected(error_text(Failure{code, phase, host_, port_, elapsed}, s_.limits));
  }

  // Opens the request of the current hop and hands it to the transfer, so that cancel can stop it.
  std::expected<HINTERNET, std::string> open(HINTERNET connection, const Url& url) {
    const bool secure = url.scheme == "https";
    std::string target = url.path.empty() ? "/" : url.path;
    if (url.query) target += "?" + *url.query;
    const std::wstring method = widen(t_.hop.method);
    const std::wstring path = widen(target);
    // The URL's text is already encoded as it is to be sent: WinHTTP must not encode it again.
    const DWORD flags =
        WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY | (secure ? WINHTTP_FLAG_SECURE : 0);
    HINTERNET request = WinHttpOpenRequest(connection, method.c_str(), path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                           WINHTTP_DEFAULT_ACCEPT_TYPES, flags);
    if (!request) return failed(Phase::Connect);

    // Each hop is vetted here; WinHTTP keeps no cookies and answers no authentication challenge
    // of its own (the Linux client does neither), and never offers the user's Windows logon.
    DWORD features = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_AUTHENTICATION;
    if (!WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features)) {
      features = WINHTTP_DISABLE_REDIRECTS;
      WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
    }
    // Plain HTTP goes only to this machine, which a proxy elsewhere cannot reach as this machine.
    if (url.host == "localhost" || url.host == "127.0.0.1") {
      WINHTTP_PROXY_INFO direct{WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr};
      if (!WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &direct, sizeof direct)) {
        log::debug(kTarget, "no direct connection to {}: {}", url.host, tarvel::os::win32::last_error_text());
      }
    }
    DWORD logon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
    WinHttpSetOption(request, WINHTTP_OPTION_AUTOLOGON_POLICY, &logon, sizeof logon);
    // On the request itself: the session's limits alone do not bound the wait for an answer.
    const int connect = static_cast<int>(s_.limits.connect.count());
    const int idle = static_cast<int>(s_.limits.idle.count());  // 0: none
    WinHttpSetTimeouts(request, connect, connect, 0, idle);
    DWORD response = idle ? static_cast<DWORD>(idle) : INFINITE;
    WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response, sizeof response);

    for (const auto& [name, value] : t_.hop.headers) {
      const std::wstring line = widen(name + ": " + value);
      if (!WinHttpAddRequestHeaders(request, line.c_str(), static_cast<DWORD>(line.size()), WINHTTP_ADDREQ_FLAG_ADD)) {
        auto error = failed(Phase::Connect);
        WinHttpCloseHandle(request);
        return std::unexpected("header not sent: " + name + ": " + error.error());
      }
    }

    std::lock_guard guard(t_.handle_lock);
    if (t_.cancelled()) {
      WinHttpCloseHandle(request);
      return std::unexpected(kCancelled);
    }
    t_.request = request;
    return request;
  }

  // Closes the hop's request unless cancel already has.
  void release(HINTERNET request) {
    std::lock_guard guard(t_.handle_lock);
    if (t_.request == request) {
      WinHttpCloseHandle(request);
      t_.request = nullptr;
    }
  }

  std::expected<void, std::string> transfer() {
    for (int redirects = 0;; ++redirects) {
      const auto url = parse_url(t_.url);
      if (!url) return std::unexpected("URL not allowed: " + t_.url);
      hop_started_ = std::chrono::steady_clock::now();
      host_ = url->host;
      port_ = url->port.value_or(url->scheme == "https" ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT);
      Handle connection{WinHttpConnect(s_.handle, widen(host_).c_str(), static_cast<INTERNET_PORT>(port_), 0)};
      if (!connection.h) return failed(Phase::Connect);
      auto request = open(connection.h, *url);
      if (!request) return std::unexpected(request.error());
      auto answered = send_and_receive(*request);
      if (!answered) {
        release(*request);
        return answered;
      }
      auto next = redirect_target(*request, redirects);
      if (!next) {
        release(*request);
        return std::unexpected(next.error());
      }
      if (next->empty()) {
        auto body = read_body(*request);
        release(*request);
        return body;
      }
      release(*request);
      t_.url = std::move(*next);
    }
  }

  std::expected<void, std::string> send_and_receive(HINTERNET request) {
    const auto& body = t_.hop.body;
    const DWORD size = body ? static_cast<DWORD>(body->size()) : 0;
    void* data = body && !body->empty() ? const_cast<char*>(body->data()) : WINHTTP_NO_REQUEST_DATA;
    if (!WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, data, size, size, 0)) {
      if (t_.cancelled()) return std::unexpected(kCancelled);
      return failed(Phase::Connect);
    }
    if (t_.cancelled()) return std::unexpected(kCancelled);
    if (!WinHttpReceiveResponse(request, nullptr)) {
      if (t_.cancelled()) return std::unexpected(kCancelled);
      return failed(Phase::Receive);
    }
    return {};
  }

  // The next hop's URL when this response is a redirect to follow, empty when it is the answer
  // (then published as the head), or why the request ends here.
  std::expected<std::string, std::string> redirect_target(HINTERNET request, int redirects) {
    if (t_.cancelled()) return std::unexpected(kCancelled);
    DWORD status = 0;
    DWORD size = sizeof status;
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                             &status, &size, WINHTTP_NO_HEADER_INDEX)) {
      return std::unexpected(std::string("the server sent no response"));
    }
    size = 0;
    WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size,
                        WINHTTP_NO_HEADER_INDEX);
    std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
    if (size && WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(),
                                    &size, WINHTTP_NO_HEADER_INDEX)) {
      raw.resize(size / sizeof(wchar_t));
    } else {
      raw.clear();
    }
    HttpHead head{static_cast<long>(status), "", t_.url, {}};
    parse_raw_headers(narrow(raw), head.status_text, head.headers);

    if (is_redirect(head.status) && redirects < kMaxRedirects) {
      std::string location;
      for (const auto& [name, value] : head.headers) {
        if (equal_ignoring_case(name, "location") && !value.empty()) location = value;
      }
      if (!location.empty()) {
        const auto target = check_http_url(resolve_location(t_.url, location));
        if (!target) return std::unexpected(target.error());
        follow_redirect(t_.hop, head.status, t_.first_origin, *target);
        return *target;
      }
    }

    std::lock_guard calling(s_.calling);
    if (!t_.publish_head(head)) return std::unexpected(kCancelled);
    return std::string();
  }

  std::expected<void, std::string> read_body(HINTERNET request) {
    if (t_.hop.method == "HEAD") return {};
    std::string buffer(kReadSize, '\0');
    while (true) {
      // Held while the page has as much unread as it allows: the server then waits on TCP.
      if (!t_.wait_for_room()) return std::unexpected(kCancelled);
      DWORD available = 0;
      if (!WinHttpQueryDataAvailable(request, &available)) {
        if (t_.cancelled()) return std::unexpected(kCancelled);
        return failed(Phase::Receive);
      }
      if (available == 0) return {};
      if (t_.cancelled()) return std::unexpected(kCancelled);
      DWORD got = 0;
      if (!WinHttpReadData(request, buffer.data(), std::min(available, kReadSize), &got)) {
        if (t_.cancelled()) return std::unexpected(kCancelled);
        return failed(Phase::Receive);
      }
      if (got == 0) return {};
      // Never refused as full: only this worker adds to the buffer, and it waited for room.
      std::lock_guard calling(s_.calling);
      if (t_.deliver(std::string(buffer.data(), got)) == HttpTransfer::Delivery::cancelled) {
        return std::unexpected(kCancelled);
      }
    }
  }

  void finish(const std::expected<void, std::string>& outcome) {
    if (!outcome && outcome.error() != kCancelled) log::debug(kTarget, "request {} failed: {}", id_, outcome.error());
    std::lock_guard calling(s_.calling);
    t_.finish(outcome ? std::nullopt : std::optional(outcome.error()));
  }
};

// The session: the system's proxy settings, found automatically where this Windows can
// (8.1 and later), else as configured for WinHTTP.
HINTERNET open_session() {
  HINTERNET session =
      WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  if (!session) {
    session = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  }
  if (!session) {
    log::error(kTarget, "no WinHTTP session: {}", tarvel::os::win32::last_error_text());
    return nullptr;
  }
  DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  WinHttpSetOption(session, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
  return session;
}

}  // namespace

namespace win32_http {

void set_limits(Limits limits) {
  std::lock_guard guard(limits_lock);
  current_limits = limits;
}

Limits limits() {
  std::lock_guard guard(limits_lock);
  return current_limits;
}

}  // namespace win32_http

struct HttpClient::Impl {
  size_t buffer_limit;
  HttpTransfers& transfers;
  std::shared_ptr<Session> session = std::make_shared<Session>();

  Impl(size_t limit, HttpTransfers& transfers) : buffer_limit(limit), transfers(transfers) {
    session->handle = open_session();
    session->limits = win32_http::limits();
  }

  // Stops every transfer; from here on nobody is called back. The workers end on their own.
  ~Impl() {
    std::lock_guard calling(session->calling);
    for (auto& t : transfers.all()) t->abandon();
  }
};

HttpClient::HttpClient(size_t buffer_limit, size_t max_running)
    : transfers_(std::make_unique<HttpTransfers>(max_running)),
      impl_(std::make_unique<Impl>(buffer_limit, *transfers_)) {}
HttpClient::~HttpClient() = default;

std::expected<uint64_t, std::string> HttpClient::start(HttpRequest request) {
  auto url = check_request(request);
  if (!url) return std::unexpected(url.error());
  if (!impl_->session->handle) return std::unexpected(std::string("cannot create a request"));

  auto t = std::make_shared<Transfer>(impl_->buffer_limit);
  t->url = *url;
  t->first_origin = parse_url(*url)->origin();
  t->hop = Hop{std::move(request.method), std::move(request.headers), std::move(request.body)};
  auto id = transfers_->add(t);
  if (!id) return id;
  try {
    std::thread([session = impl_->session, t, id = *id] {
      try {
        Worker(*session, *t, id).run();
      } catch (...) {
        log::error(kTarget, "request {} ended abnormally", id);
      }
    }).detach();
  } catch (const std::system_error& e) {
    transfers_->close(*id);
    return std::unexpected(std::string("cannot start a request: ") + e.what());
  }
  return id;
}

}  // namespace shell
