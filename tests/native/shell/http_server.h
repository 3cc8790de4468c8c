#pragma once
// A small HTTP/1.1 server inside the test process (Winsock on Windows, BSD sockets elsewhere), for
// the tests of the page's HTTP client and the updater: one thread per connection, one request per
// connection (every answer closes it), each path answered by a handler the test gives, which
// writes the response itself (so it can send a body in pieces, stall, or watch the client go
// away). Every request seen is kept.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

#ifdef _WIN32
using Socket = SOCKET;
inline constexpr Socket kNoSocket = INVALID_SOCKET;
inline constexpr int kShutBoth = SD_BOTH;
inline constexpr int kShutSend = SD_SEND;
inline constexpr int kSendFlags = 0;
inline void close_socket(Socket s) { closesocket(s); }
using AddressSize = int;

struct Sockets {
  Sockets() {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) throw std::runtime_error("WSAStartup");
  }
  ~Sockets() { WSACleanup(); }
};
#else
using Socket = int;
inline constexpr Socket kNoSocket = -1;
inline constexpr int kShutBoth = SHUT_RDWR;
inline constexpr int kShutSend = SHUT_WR;
inline constexpr int kSendFlags = MSG_NOSIGNAL;  // a client gone is a false return, not SIGPIPE
inline void close_socket(Socket s) { ::close(s); }
using AddressSize = socklen_t;

struct Sockets {};  // nothing to start
#endif

struct ServedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::map<std::string, std::string> query;  // percent-decoded
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;

  std::optional<std::string> header(const std::string& lower_name) const {
    for (const auto& [n, v] : headers) {
      if (n == lower_name) return v;
    }
    return std::nullopt;
  }
};

// Something a handler waits for until the test lets it go on (or the server stops).
class Gate {
 public:
  void open() {
    std::lock_guard guard(lock_);
    open_ = true;
    changed_.notify_all();
  }
  // True when opened within `limit`.
  bool wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, limit, [&] { return open_; });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool open_ = false;
};

// One connection as its handler sees it.
class Exchange {
 public:
  explicit Exchange(Socket s) : socket_(s) {}
  // False once the client has gone.
  bool send(std::string_view data) {
    while (!data.empty()) {
      const int n = ::send(socket_, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 20)), kSendFlags);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // One piece of a chunked body; an empty piece ends it.
  bool send_chunk(std::string_view data) {
    char size[32];
    snprintf(size, sizeof size, "%zx\r\n", data.size());
    return send(std::string(size) + std::string(data) + "\r\n");
  }
  // Whether the client closes the connection within `limit` (reads and drops what it sends).
  bool client_closes(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    while (std::chrono::steady_clock::now() < until) {
      fd_set readable;
      FD_ZERO(&readable);
      FD_SET(socket_, &readable);
      timeval tick{0, 50'000};
      if (select(static_cast<int>(socket_) + 1, &readable, nullptr, nullptr, &tick) > 0 && recv(socket_, buffer, sizeof buffer, 0) <= 0) return true;
    }
    return false;
  }

 private:
  Socket socket_;
};

// A whole response with a Content-Length, closing the connection.
inline std::string response(int status, const std::string& reason,
                            const std::vector<std::pair<std::string, std::string>>& headers = {},
                            const std::string& body = "") {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  for (const auto& [n, v] : headers) out += n + ": " + v + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  return out;
}

// The head of a response whose body follows in chunks.
inline std::string chunked_head(const std::string& type) {
  return "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
}

// The head of a response whose body runs until the server closes the connection.
inline std::string open_ended_head(const std::string& type) {
  return "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nConnection: close\r\n\r\n";
}

inline Socket listen_on(const char* address, int& port) {
  Socket s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == kNoSocket) throw std::runtime_error("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, address, &a.sin_addr);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 16) != 0) {
    close_socket(s);
    throw std::runtime_error(std::string("cannot listen on ") + address);
  }
  AddressSize size = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &size);
  port = ntohs(a.sin_port);
  return s;
}

class HttpServer {
 public:
  using Handler = std::function<void(const ServedRequest&, Exchange&)>;

  explicit HttpServer(const char* address = "127.0.0.1") : address_(address) {
    listener_ = listen_on(address, port_);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~HttpServer() {
    stopping_ = true;
    {
      std::lock_guard guard(lock_);
      for (auto& [name, gate] : gates_) gate->open();
    }
    shutdown(listener_, kShutBoth);  // wakes the accept (closing alone does not on Linux)
    close_socket(listener_);
    acceptor_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard guard(lock_);
      for (Socket s : open_) shutdown(s, kShutBoth);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  void on(const std::string& path, Handler handler) {
    std::lock_guard guard(lock_);
    handlers_[path] = std::move(handler);
  }
  // A gate of this server's, opened by the test or when the server stops.
  Gate& gate(const std::string& name) {
    std::lock_guard guard(lock_);
    auto& g = gates_[name];
    if (!g) g = std::make_unique<Gate>();
    if (stopping_) g->open();
    return *g;
  }
  int port() const { return port_; }
  std::string origin() const { return "http://" + address_ + ":" + std::to_string(port_); }
  std::string url(const std::string& path) const { return origin() + path; }
  int connections() const { return connections_; }
  std::vector<ServedRequest> requests() const {
    std::lock_guard guard(lock_);
    return requests_;
  }

 private:
  Sockets sockets_;
  std::string address_;
  Socket listener_ = kNoSocket;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  mutable std::mutex lock_;
  std::map<std::string, Handler> handlers_;
  std::map<std::string, std::unique_ptr<Gate>> gates_;
  std::vector<ServedRequest> requests_;
  std::vector<std::thread> threads_;
  std::vector<Socket> open_;

  void accept_loop() {
    while (!stopping_) {
      Socket s = accept(listener_, nullptr, nullptr);
      if (s == kNoSocket) return;
      ++connections_;
      std::lock_guard guard(lock_);
      open_.push_back(s);
      threads_.emplace_back([this, s] { serve(s); });
    }
  }

  static std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  static std::string trim(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\r')) s.pop_back();
    while (!s.empty() && s.front() == ' ') s.erase(0, 1);
    return s;
  }
  static std::string decode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '%' && i + 2 < s.size()) {
        out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += s[i] == '+' ? ' ' : s[i];
      }
    }
    return out;
  }

  std::optional<ServedRequest> read_request(Socket s) {
    std::string data;
    char buffer[8192];
    size_t end = std::string::npos;
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
      const int n = recv(s, buffer, sizeof buffer, 0);
      if (n <= 0) return std::nullopt;
      data.append(buffer, static_cast<size_t>(n));
    }
    ServedRequest r;
    size_t line_end = data.find("\r\n");
    const std::string first = data.substr(0, line_end);
    const auto sp1 = first.find(' ');
    const auto sp2 = first.find(' ', sp1 + 1);
    r.method = first.substr(0, sp1);
    r.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    const auto q = r.target.find('?');
    r.path = r.target.substr(0, q);
    if (q != std::string::npos) {
      std::string rest = r.target.substr(q + 1);
      size_t start = 0;
      while (start <= rest.size()) {
        const auto amp = std::min(rest.find('&', start), rest.size());
        const std::string pair = rest.substr(start, amp - start);
        const auto eq = pair.find('=');
        if (!pair.empty()) r.query[decode(pair.substr(0, eq))] = eq == std::string::npos ? "" : decode(pair.substr(eq + 1));
        start = amp + 1;
      }
    }
    size_t pos = line_end + 2;
    while (pos < end) {
      const auto next = data.find("\r\n", pos);
      const std::string line = data.substr(pos, next - pos);
      const auto colon = line.find(':');
      if (colon != std::string::npos) r.headers.emplace_back(lower(line.substr(0, colon)), trim(line.substr(colon + 1)));
      pos = next + 2;
    }
    r.body = data.substr(end + 4);
    const size_t length = r.header("content-length") ? std::stoul(*r.header("content-length")) : 0;
    while (r.body.size() < length) {
      const int n = recv(s, buffer, sizeof buffer, 0);
      if (n <= 0) return std::nullopt;
      r.body.append(buffer, static_cast<size_t>(n));
    }
    return r;
  }

  void serve(Socket s) {
    if (auto request = read_request(s)) {
      Handler handler;
      {
        std::lock_guard guard(lock_);
        requests_.push_back(*request);
        if (auto it = handlers_.find(request->path); it != handlers_.end()) handler = it->second;
      }
      Exchange exchange(s);
      if (handler) handler(*request, exchange);
      else exchange.send(response(404, "Not Found", {}, "not found"));
    }
    shutdown(s, kShutSend);
    std::lock_guard guard(lock_);
    std::erase(open_, s);
    close_socket(s);
  }
};

}  // namespace testsupport
