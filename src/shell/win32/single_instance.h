#pragma once
// Single instance on Windows. The first launch owns a mutex of the user's session
// (instance_mutex_name) and keeps a message-only window on its main thread. A later launch finds
// that window, lets the running instance take the foreground, and hands over its arguments and
// working folder in one WM_COPYDATA message; it ends once the running instance has taken them,
// and gives up with an error when the running instance does not answer in time (hung), having
// handed over nothing.
//
// Each hand-over carries a token: a semaphore of one count that the second launch makes and that
// whoever takes first owns. The running instance takes it before it accepts the hand-over, and a
// second launch that stops waiting takes it back, so a message the running instance reads late
// is dropped, never acted on after the launch has said that nothing was handed over.
#include <windows.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

struct HandOver {
  std::vector<std::string> args;  // the second launch's arguments, program path first
  std::string cwd;
};

namespace win32 {

// The mutex an instance owns for its whole life: L"Local\\<identifier>-<user SID>" (the SID as
// ConvertSidToStringSidW writes it, "S-1-5-21-…"). An installer opens it (OpenMutexW with
// SYNCHRONIZE) to tell whether the program runs and waits on it to see it end: the wait ends
// WAIT_ABANDONED when the program ended without releasing it, which is the usual way.
std::expected<std::wstring, std::string> instance_mutex_name(const std::string& identifier);

// What the installer waits on while the program runs: the mutex L"Local\\<identifier>.running"
// (a fixed name the installer knows, with no user SID in it). The running instance
// makes it at start and holds it until its process has ended, after every clean-up.
std::wstring running_marker_name(const std::string& identifier);
void hold_running_marker(const std::string& identifier);

// The class of the running instance's message-only window, unique to the identifier and user.
std::expected<std::wstring, std::string> instance_window_class(const std::string& identifier);

// This process as a later launch hands it over: launch_arguments() and the working folder.
HandOver this_launch();

// The WM_COPYDATA message: dwData is kHandOverTag, the data UTF-8 JSON
// {"v":1,"args":[…],"cwd":"…","token":"…"}, at most kMaxHandOverBytes.
constexpr std::uintptr_t kHandOverTag = 0x54484F31;  // "THO1"
constexpr int kHandOverVersion = 1;
constexpr std::size_t kMaxHandOverBytes = 1 << 20;

struct ReceivedHandOver {
  HandOver hand_over;
  std::string token;
};

std::string encode_hand_over(const HandOver& h, std::string_view token);
// Refuses anything but a whole, well-formed message of this version; the text says why.
std::expected<ReceivedHandOver, std::string> decode_hand_over(std::uintptr_t tag, const void* data, std::size_t size);

class SingleInstance {
 public:
  using Callback = std::function<void(HandOver)>;

  // How long a later launch waits for a running instance that has not made its window yet
  // (starting up), and how long it waits for one to answer the hand-over before it takes it
  // for hung.
  static constexpr std::chrono::milliseconds kDefaultWait{10000};
  static constexpr std::chrono::milliseconds kAnswerTimeout{2000};

  // Hands `self` to a running instance of this user (returns nullptr), or becomes the running
  // instance. Main thread: the window lives on the calling thread, the mutex belongs to it.
  static std::expected<std::unique_ptr<SingleInstance>, std::string> acquire(
      const std::string& identifier, const HandOver& self, std::chrono::milliseconds wait = kDefaultWait);
  // Main thread. Gives up the claim: a launch after this becomes the running instance.
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Takes hand-overs from now on; each runs `callback` on the main thread once the second launch
  // has been released. Until then a launch is answered "not yet" and tries again while it waits.
  void listen(Callback callback);

 private:
  SingleInstance(HANDLE mutex, HWND window, std::wstring window_class, std::wstring mutex_name);
  static LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT take(const COPYDATASTRUCT* data);

  HANDLE mutex_;
  HWND window_;
  std::wstring window_class_;
  std::wstring mutex_name_;
  std::shared_ptr<Callback> callback_;
};

}  // namespace win32
}  // namespace shell
