#pragma once
// Single instance over a Unix socket in the user's runtime folder: works with or without a
// session bus. A second launch connects, hands over its arguments and working folder, waits for
// the primary to acknowledge receipt (for as long as a busy main loop may take, not for ever) and
// ends. The primary
// holds an flock on a lock file for its whole life, so a socket left behind by a crashed instance
// is recognised as stale and replaced.
#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace shell {

struct HandOver {
  std::vector<std::string> args;  // the second launch's argv, program path first
  std::string cwd;
};

// The wire format: u32 count, then per string u32 length and bytes; cwd first, then argv.
std::string encode_hand_over(const HandOver& h);
std::expected<HandOver, std::string> decode_hand_over(std::string_view bytes);

class SingleInstance {
 public:
  using Callback = std::function<void(HandOver)>;

  // The folder holding the socket and lock (runtime_folder()).
  static std::string folder_for(const std::string& identifier);

  // Hands `self` to a running instance (returns nullptr), or becomes the primary. A running
  // instance that has not taken the launch within `wait` (stopped, hung) is given up on: the
  // error names it and nothing was handed over.
  static constexpr std::chrono::milliseconds kDefaultWait{10000};
  static std::expected<std::unique_ptr<SingleInstance>, std::string> acquire(
      const std::string& identifier, const HandOver& self, std::chrono::milliseconds wait = kDefaultWait);
  ~SingleInstance();

  // Accepts hand-overs on the main loop; each is acknowledged once received, which releases the
  // second launch, and then `callback` runs with it on the main thread.
  void listen(Callback callback);

 private:
  SingleInstance(int listen_fd, int lock_fd, std::string socket_path);
  int listen_fd_;
  int lock_fd_;
  unsigned watch_ = 0;
  std::string socket_path_;
  std::shared_ptr<Callback> callback_;
  std::shared_ptr<std::atomic<int>> readers_ = std::make_shared<std::atomic<int>>(0);  // threads reading a hand-over
  bool refusing_ = false;  // since the last connection taken, so a burst is logged once
};

}  // namespace shell
