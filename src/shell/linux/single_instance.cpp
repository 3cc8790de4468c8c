#include "shell/linux/single_instance.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "shell/linux/runtime_folder.h"
#include "shell/log.h"
#include "shell/main_thread.h"

namespace shell {
namespace {

constexpr const char* kTarget = "shell::single_instance";
constexpr size_t kMaxMessage = 1 << 20;
// How long the running instance waits on a second launch that is slow to send.
constexpr int kIoTimeoutMs = 5000;
// After this long a second launch says it is still waiting for a busy running instance.
constexpr int kBusyNoticeMs = 5000;
constexpr const char* kSocketName = "instance.sock";
// Hand-overs read at the same time. Beyond these a connection is closed at once; a real second
// launch then tries again until its start-up wait ends, so a burst of idle connections cannot
// make a thread each.
constexpr int kMaxReaders = 4;

std::string errno_text() { return std::strerror(errno); }

void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

bool get_u32(std::string_view& in, uint32_t& v) {
  if (in.size() < 4) return false;
  v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  in.remove_prefix(4);
  return true;
}

using Clock = std::chrono::steady_clock;

enum class Io { Done, Failed, TimedOut };

// Reads or writes exactly `n` bytes. The running instance waits at most kIoTimeoutMs for each
// step. A second launch (`patient`) waits until `deadline`, saying once that it waits, so that a
// running instance whose main loop is busy is waited for, not taken for gone (which would hand
// over again), while one that is stopped or hung is given up on.
Io io_exact(int fd, char* buf, size_t n, bool reading, bool patient = false,
            Clock::time_point deadline = Clock::time_point::max()) {
  size_t done = 0;
  bool noticed = false;
  while (done < n) {
    pollfd p{fd, static_cast<short>(reading ? POLLIN : POLLOUT), 0};
    int wait = kIoTimeoutMs;
    if (patient) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return Io::TimedOut;
      wait = static_cast<int>(std::min<long long>(left, kBusyNoticeMs));
    }
    const int r = poll(&p, 1, wait);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0 && patient) {
      if (!noticed && Clock::now() < deadline) {
        log::info(kTarget, "the running instance is busy; waiting for it to take this launch");
      }
      noticed = true;
      continue;
    }
    if (r <= 0) return Io::Failed;
    const ssize_t k = reading ? ::recv(fd, buf + done, n - done, 0) : ::send(fd, buf + done, n - done, MSG_NOSIGNAL);
    if (k < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (k <= 0) return Io::Failed;
    done += static_cast<size_t>(k);
  }
  return Io::Done;
}

std::expected<std::string, std::string> read_message(int fd) {
  char header[4];
  if (io_exact(fd, header, 4, true) != Io::Done) return std::unexpected(std::string("short read"));
  std::string_view hv(header, 4);
  uint32_t size = 0;
  get_u32(hv, size);
  if (size > kMaxMessage) return std::unexpected(std::string("message too large"));
  std::string body(size, '\0');
  if (size && io_exact(fd, body.data(), size, true) != Io::Done) return std::unexpected(std::string("short read"));
  return body;
}

sockaddr_un address_of(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  return addr;
}

// The credentials of the other end of a connected socket.
std::optional<ucred> peer_of(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred;
}

// Whether the other end of a connected socket runs as this program's user.
bool peer_is_this_user(int fd) {
  const auto peer = peer_of(fd);
  return peer && peer->uid == geteuid();
}

enum class HandOverResult { Taken, NoAnswer, OtherUser, TimedOut };

// Connects and hands over to a running instance of this user (whose pid goes to `peer_pid`),
// waiting for it until `deadline`.
HandOverResult try_hand_over(const std::string& path, const std::string& message, Clock::time_point deadline,
                             pid_t& peer_pid) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return HandOverResult::NoAnswer;
  // A connect waits while the listener's backlog is full, as it stays when nobody accepts.
  const auto left = std::max<long long>(
      1, std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count());
  const timeval limit{static_cast<time_t>(left / 1000000), static_cast<suseconds_t>(left % 1000000)};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  const sockaddr_un addr = address_of(path);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const bool full = errno == EAGAIN || errno == EINPROGRESS;
    close(fd);
    return full ? HandOverResult::TimedOut : HandOverResult::NoAnswer;
  }
  // The arguments may hold a sign-in code: they go to no one else.
  const auto peer = peer_of(fd);
  if (!peer || peer->uid != geteuid()) {
    close(fd);
    return HandOverResult::OtherUser;
  }
  peer_pid = peer->pid;
  std::string framed;
  put_u32(framed, static_cast<uint32_t>(message.size()));
  framed += message;
  char ack = 0;
  Io io = io_exact(fd, framed.data(), framed.size(), false, true, deadline);
  if (io == Io::Done) io = io_exact(fd, &ack, 1, true, true, deadline);
  close(fd);
  if (io == Io::TimedOut) return HandOverResult::TimedOut;
  return io == Io::Done && ack == 1 ? HandOverResult::Taken : HandOverResult::NoAnswer;
}

}  // namespace

std::string encode_hand_over(const HandOver& h) {
  std::string out;
  put_u32(out, static_cast<uint32_t>(h.args.size() + 1));
  auto put = [&](const std::string& s) {
    put_u32(out, static_cast<uint32_t>(s.size()));
    out += s;
  };
  put(h.cwd);
  for (const auto& a : h.args) put(a);
  return out;
}

std::expected<HandOver, std::string> decode_hand_over(std::string_view in) {
  uint32_t count = 0;
  if (!get_u32(in, count) || count == 0 || count > 65536) return std::unexpected(std::string("bad count"));
  std::vector<std::string> strings;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t len = 0;
    if (!get_u32(in, len) || len > in.size()) return std::unexpected(std::string("truncated"));
    strings.emplace_back(in.substr(0, len));
    in.remove_prefix(len);
  }
  if (!in.empty()) return std::unexpected(std::string("trailing bytes"));
  HandOver h;
  h.cwd = std::move(strings.front());
  h.args.assign(std::make_move_iterator(strings.begin() + 1), std::make_move_iterator(strings.end()));
  return h;
}

std::string SingleInstance::folder_for(const std::string& identifier) {
  auto folder = runtime_folder(identifier, kSocketName);
  return folder ? folder->path : std::string();
}

std::expected<std::unique_ptr<SingleInstance>, std::string> SingleInstance::acquire(const std::string& identifier,
                                                                                   const HandOver& self,
                                                                                   std::chrono::milliseconds wait) {
  const auto folder = runtime_folder(identifier, kSocketName);
  if (!folder) return std::unexpected(folder.error());
  if (folder->warning) log::warn(kTarget, "{}", *folder->warning);
  const std::string socket_path = folder->path + "/" + kSocketName;
  const std::string lock_path = folder->path + "/instance.lock";
  const std::string message = encode_hand_over(self);

  const int lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return std::unexpected("open " + lock_path + ": " + errno_text());

  // One wait for the whole launch: an instance starting up, or busy, gets this long to take it.
  const auto deadline = Clock::now() + wait;
  const auto waited = fmt::format("{:g} s", std::chrono::duration<double>(wait).count());
  pid_t peer = 0;
  while (true) {
    const auto handed = try_hand_over(socket_path, message, deadline, peer);
    if (handed == HandOverResult::Taken) {
      close(lock_fd);
      return nullptr;
    }
    if (handed == HandOverResult::OtherUser) {
      close(lock_fd);
      return std::unexpected("a program of another user listens on " + socket_path + "; nothing was handed to it");
    }
    if (handed == HandOverResult::TimedOut) {
      close(lock_fd);
      const std::string which = peer > 0 ? fmt::format("another instance (pid {})", peer) : "another instance";
      const std::string end = peer > 0 ? fmt::format("end it (kill {})", peer) : "end it";
      return std::unexpected(fmt::format(
          "{} is running but did not take this launch within {}: it may be stopped or hung. Nothing was handed to "
          "it; {} or try again",
          which, waited, end));
    }
    if (flock(lock_fd, LOCK_EX | LOCK_NB) == 0) break;
    // Another instance holds the lock but is not answering yet: it is starting up.
    if (Clock::now() > deadline) {
      close(lock_fd);
      return std::unexpected(
          fmt::format("another instance is running but did not answer within {}; nothing was handed to it", waited));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  // We hold the lock, so any socket file left here belongs to an instance that is gone.
  unlink(socket_path.c_str());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    close(lock_fd);
    return std::unexpected("socket: " + errno_text());
  }
  const sockaddr_un addr = address_of(socket_path);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    const std::string err = errno_text();
    close(fd);
    close(lock_fd);
    return std::unexpected("listen on " + socket_path + ": " + err);
  }
  chmod(socket_path.c_str(), 0600);
  return std::unique_ptr<SingleInstance>(new SingleInstance(fd, lock_fd, socket_path));
}

SingleInstance::SingleInstance(int listen_fd, int lock_fd, std::string socket_path)
    : listen_fd_(listen_fd), lock_fd_(lock_fd), socket_path_(std::move(socket_path)) {}

SingleInstance::~SingleInstance() {
  if (watch_) g_source_remove(watch_);
  unlink(socket_path_.c_str());
  close(listen_fd_);
  close(lock_fd_);
}

void SingleInstance::listen(Callback callback) {
  callback_ = std::make_shared<Callback>(std::move(callback));
  watch_ = g_unix_fd_add(
      listen_fd_, G_IO_IN,
      [](int fd, GIOCondition, gpointer data) -> gboolean {
        auto* self = static_cast<SingleInstance*>(data);
        while (true) {
          const int conn = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
          if (conn < 0) break;
          if (!peer_is_this_user(conn)) {
            log::warn(kTarget, "refused a hand-over from another user");
            close(conn);
            continue;
          }
          if (self->readers_->load() >= kMaxReaders) {
            if (!self->refusing_) log::warn(kTarget, "too many hand-overs at once; closing the newest");
            self->refusing_ = true;
            close(conn);
            continue;
          }
          self->refusing_ = false;
          ++*self->readers_;
          // Reading may wait on a slow peer; never on the main thread.
          std::thread([conn, callback = self->callback_, readers = self->readers_] {
            struct Release {
              std::shared_ptr<std::atomic<int>> count;
              ~Release() { --*count; }
            } release{readers};
            auto message = read_message(conn);
            std::expected<HandOver, std::string> decoded = std::unexpected(std::string());
            if (message) decoded = decode_hand_over(*message);
            else decoded = std::unexpected(message.error());
            if (!decoded) {
              log::warn(kTarget, "ignored a malformed hand-over: {}", decoded.error());
              close(conn);
              return;
            }
            // Received: the second launch may end now, whatever the main loop is busy with. One
            // that has given up waiting (this instance was stopped) has said that nothing was
            // handed over, and is held to it.
            char ack = 1;
            const bool acknowledged = io_exact(conn, &ack, 1, false) == Io::Done;
            close(conn);
            if (!acknowledged) {
              log::warn(kTarget, "a second launch gave up before its hand-over was taken; ignored");
              return;
            }
            post_to_main([callback, h = std::move(*decoded)]() mutable {
              try {
                (*callback)(std::move(h));
              } catch (const std::exception& e) {
                log::error(kTarget, "second-instance handler failed: {}", e.what());
              }
            });
          }).detach();
        }
        return G_SOURCE_CONTINUE;
      },
      this);
}

}  // namespace shell
