#include "shell/win32/single_instance.h"

#include <sddl.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <exception>
#include <mutex>
#include <set>
#include <thread>

#include "os/win32/wide.h"
#include "shell/json_depth.h"
#include "shell/log.h"
#include "shell/main_thread.h"
#include "shell/shell.h"

namespace shell::win32 {
namespace {

using tarvel::os::win32::last_error_text;
using tarvel::os::win32::narrow;
using tarvel::os::win32::widen;
using Clock = std::chrono::steady_clock;

constexpr const char* kTarget = "shell::single_instance";
// How often a launch looks again for a running instance that has not made its window yet.
constexpr auto kRetry = std::chrono::milliseconds(50);
constexpr size_t kMaxTokenLength = 40;

std::string seconds_text(std::chrono::milliseconds span) {
  return fmt::format("{:g} s", std::chrono::duration<double>(span).count());
}

struct Handle {
  HANDLE h = nullptr;
  Handle(HANDLE handle = nullptr) : h(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h) CloseHandle(h);
  }
};

// The TOKEN_USER of `process`'s token, in a buffer that holds the SID it points to.
std::expected<std::vector<unsigned char>, std::string> token_user(HANDLE process) {
  Handle token;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token.h)) return std::unexpected("OpenProcessToken: " + last_error_text());
  DWORD size = 0;
  GetTokenInformation(token.h, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (size == 0 || !GetTokenInformation(token.h, TokenUser, buffer.data(), size, &size)) {
    return std::unexpected("GetTokenInformation: " + last_error_text());
  }
  return buffer;
}

PSID sid_of(std::vector<unsigned char>& user) { return reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid; }

std::expected<std::wstring, std::string> own_sid_text() {
  auto user = token_user(GetCurrentProcess());
  if (!user) return std::unexpected("the user running this program is unknown: " + user.error());
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid_of(*user), &text)) {
    return std::unexpected("the user running this program is unknown: ConvertSidToStringSidW: " + last_error_text());
  }
  std::wstring sid(text);
  LocalFree(text);
  return sid;
}

// "<identifier>-<SID>": what the mutex, the window class and the tokens are named after.
std::expected<std::wstring, std::string> instance_stem(const std::string& identifier) {
  // A backslash would name a folder of the object namespace; the length keeps every name built
  // on this within the 256 characters a window class may have.
  if (identifier.empty() || identifier.find('\\') != std::string::npos || identifier.size() > 128) {
    return std::unexpected(fmt::format("the identifier \"{}\" cannot name a single instance", identifier));
  }
  auto sid = own_sid_text();
  if (!sid) return std::unexpected(sid.error());
  return widen(identifier) + L"-" + *sid;
}

// Whether process `pid` runs as this program's user: the arguments may hold a sign-in code.
std::expected<bool, std::string> runs_as_this_user(DWORD pid) {
  Handle process{OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid)};
  if (!process.h) return std::unexpected("OpenProcess: " + last_error_text());
  auto theirs = token_user(process.h);
  if (!theirs) return std::unexpected(theirs.error());
  auto ours = token_user(GetCurrentProcess());
  if (!ours) return std::unexpected(ours.error());
  return EqualSid(sid_of(*theirs), sid_of(*ours)) != FALSE;
}

bool valid_token(const std::string& token) {
  if (token.empty() || token.size() > kMaxTokenLength) return false;
  for (const char c : token) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-')) return false;
  }
  return true;
}

std::wstring token_name(const std::wstring& mutex_name, const std::string& token) {
  return mutex_name + L"-hand-over-" + widen(token);
}

// Takes the token of a hand-over: true once, for whoever comes first.
bool take_token(const std::wstring& name) {
  Handle token{OpenSemaphoreW(SYNCHRONIZE, FALSE, name.c_str())};
  return token.h && WaitForSingleObject(token.h, 0) == WAIT_OBJECT_0;
}

// The mutex names this process owns as a running instance. A mutex can be taken again by the
// thread that owns it, which must not make a second instance of the same program in the process.
std::mutex held_lock;
std::set<std::wstring> held;

// Takes the instance mutex if no one owns it (or its owner ended without letting go).
std::expected<bool, std::string> claim(HANDLE mutex, const std::wstring& name) {
  const DWORD waited = WaitForSingleObject(mutex, 0);
  if (waited == WAIT_TIMEOUT) return false;
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
    return std::unexpected(fmt::format("the instance mutex {} cannot be waited on: {}", narrow(name), last_error_text()));
  }
  std::lock_guard<std::mutex> guard(held_lock);
  if (!held.insert(name).second) {
    ReleaseMutex(mutex);  // this thread's own instance holds it
    return false;
  }
  if (waited == WAIT_ABANDONED) log::info(kTarget, "the previous instance ended without giving up its claim");
  return true;
}

enum class Sent { Taken, NotTaken, WindowGone, Blocked, NoAnswer };

// One hand-over to the running instance's window, with a token of its own.
std::expected<Sent, std::string> send(HWND window, DWORD pid, const HandOver& self, const std::wstring& mutex_name) {
  static std::atomic<unsigned> sent{0};
  const std::string token = fmt::format("{}-{}", GetCurrentProcessId(), ++sent);
  Handle semaphore{CreateSemaphoreW(nullptr, 1, 1, token_name(mutex_name, token).c_str())};
  if (!semaphore.h) return std::unexpected("the hand-over's token could not be made: " + last_error_text());
  const std::string message = encode_hand_over(self, token);
  if (message.size() > kMaxHandOverBytes) {
    return std::unexpected(fmt::format("this launch's arguments are too long to hand over ({} bytes, at most {})",
                                       message.size(), kMaxHandOverBytes));
  }
  // The running instance brings its window forward, which only the foreground's process can allow.
  AllowSetForegroundWindow(pid);
  COPYDATASTRUCT data{kHandOverTag, static_cast<DWORD>(message.size()), const_cast<char*>(message.data())};
  DWORD_PTR answer = 0;
  SetLastError(ERROR_SUCCESS);
  const LRESULT answered =
      SendMessageTimeoutW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data), SMTO_ABORTIFHUNG | SMTO_BLOCK,
                          static_cast<UINT>(SingleInstance::kAnswerTimeout.count()), &answer);
  const DWORD error = GetLastError();
  if (answered && answer == TRUE) return Sent::Taken;
  // Not taken, as far as this launch knows: it takes its token back, unless the running instance
  // took it first and only its answer came too late.
  if (WaitForSingleObject(semaphore.h, 0) != WAIT_OBJECT_0) return Sent::Taken;
  if (answered) return Sent::NotTaken;
  if (error == ERROR_INVALID_WINDOW_HANDLE) return Sent::WindowGone;
  // Windows keeps messages of a process from one that runs with higher rights.
  if (error == ERROR_ACCESS_DENIED) return Sent::Blocked;
  return Sent::NoAnswer;
}

}  // namespace

std::expected<std::wstring, std::string> instance_mutex_name(const std::string& identifier) {
  auto stem = instance_stem(identifier);
  if (!stem) return stem;
  return L"Local\\" + *stem;
}

std::wstring running_marker_name(const std::string& identifier) {
  return L"Local\\" + widen(identifier) + L".running";
}

void hold_running_marker(const std::string& identifier) {
  // The handle is never closed: the system lets go of the mutex when the process has ended.
  if (!CreateMutexW(nullptr, FALSE, running_marker_name(identifier).c_str())) {
    log::warn("shell", "the running marker for the installer could not be made: {}", last_error_text());
  }
}

std::expected<std::wstring, std::string> instance_window_class(const std::string& identifier) {
  auto stem = instance_stem(identifier);
  if (!stem) return stem;
  return *stem + L"-instance";
}

HandOver this_launch() {
  HandOver self;
  self.args = launch_arguments();
  std::wstring folder(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetCurrentDirectoryW(static_cast<DWORD>(folder.size()), folder.data());
    if (n < folder.size()) {
      folder.resize(n);
      break;
    }
    folder.resize(n);
  }
  self.cwd = narrow(folder);
  return self;
}

std::string encode_hand_over(const HandOver& h, std::string_view token) {
  const nlohmann::json message{
      {"v", kHandOverVersion}, {"args", h.args}, {"cwd", h.cwd}, {"token", std::string(token)}};
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<ReceivedHandOver, std::string> decode_hand_over(std::uintptr_t tag, const void* data, std::size_t size) {
  using std::unexpected;
  if (tag != kHandOverTag) return unexpected(fmt::format("not a hand-over (tag {:#x})", tag));
  if (!data || size == 0) return unexpected(std::string("no data"));
  if (size > kMaxHandOverBytes) return unexpected(fmt::format("{} bytes, more than {}", size, kMaxHandOverBytes));
  const std::string_view text(static_cast<const char*>(data), size);
  if (json_nesting_depth(text) > 2) return unexpected(std::string("nested too deeply"));
  const auto message = nlohmann::json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object()) return unexpected(std::string("not a JSON object"));
  const auto version = message.find("v");
  if (version == message.end() || !version->is_number_integer()) return unexpected(std::string("no version"));
  if (*version != kHandOverVersion) return unexpected(fmt::format("version {}, not {}", version->dump(), kHandOverVersion));
  ReceivedHandOver received;
  const auto args = message.find("args");
  if (args == message.end() || !args->is_array()) return unexpected(std::string("no argument list"));
  for (const auto& arg : *args) {
    if (!arg.is_string()) return unexpected(std::string("an argument that is not a text"));
    received.hand_over.args.push_back(arg.get<std::string>());
  }
  const auto cwd = message.find("cwd");
  if (cwd == message.end() || !cwd->is_string()) return unexpected(std::string("no working folder"));
  received.hand_over.cwd = cwd->get<std::string>();
  const auto token = message.find("token");
  if (token == message.end() || !token->is_string() || !valid_token(token->get<std::string>())) {
    return unexpected(std::string("no valid token"));
  }
  received.token = token->get<std::string>();
  return received;
}

std::expected<std::unique_ptr<SingleInstance>, std::string> SingleInstance::acquire(const std::string& identifier,
                                                                                   const HandOver& self,
                                                                                   std::chrono::milliseconds wait) {
  const auto mutex_name = instance_mutex_name(identifier);
  if (!mutex_name) return std::unexpected(mutex_name.error());
  const auto window_class = instance_window_class(identifier);
  if (!window_class) return std::unexpected(window_class.error());

  Handle mutex{CreateMutexW(nullptr, FALSE, mutex_name->c_str())};
  if (!mutex.h) {
    return std::unexpected(fmt::format("the instance mutex {} could not be made: {}", narrow(*mutex_name), last_error_text()));
  }
  // One wait for the whole launch: a running instance still starting up gets this long to make
  // its window and listen.
  const auto deadline = Clock::now() + wait;
  while (true) {
    const auto claimed = claim(mutex.h, *mutex_name);
    if (!claimed) return std::unexpected(claimed.error());
    if (*claimed) break;

    if (HWND window = FindWindowExW(HWND_MESSAGE, nullptr, window_class->c_str(), nullptr)) {
      DWORD pid = 0;
      GetWindowThreadProcessId(window, &pid);
      const auto same_user = runs_as_this_user(pid);
      if (!same_user) {
        return std::unexpected(fmt::format("the program (pid {}) with the instance window {} cannot be checked ({}); "
                                           "nothing was handed to it",
                                           pid, narrow(*window_class), same_user.error()));
      }
      if (!*same_user) {
        return std::unexpected(fmt::format("a program of another user (pid {}) has the instance window {}; nothing was "
                                           "handed to it",
                                           pid, narrow(*window_class)));
      }
      const auto sent = send(window, pid, self, *mutex_name);
      if (!sent) return std::unexpected(sent.error());
      if (*sent == Sent::Taken) return nullptr;
      if (*sent == Sent::Blocked) {
        return std::unexpected(fmt::format(
            "another instance (pid {}) is running with higher rights (as administrator?) and cannot be handed this "
            "launch; nothing was handed to it",
            pid));
      }
      if (*sent == Sent::NoAnswer) {
        return std::unexpected(fmt::format(
            "another instance (pid {}) is running but did not take this launch within {}: it may be busy or hung. "
            "Nothing was handed to it; end it (taskkill /F /PID {}) or try again",
            pid, seconds_text(kAnswerTimeout), pid));
      }
      // Not listening yet, or its window just went with it: it is starting up or ending.
    }
    if (Clock::now() >= deadline) {
      return std::unexpected(fmt::format(
          "another instance is running but did not answer within {}; nothing was handed to it", seconds_text(wait)));
    }
    std::this_thread::sleep_for(kRetry);
  }

  // The running instance from here on.
  HINSTANCE module = GetModuleHandleW(nullptr);
  WNDCLASSEXW cls{};
  cls.cbSize = sizeof cls;
  cls.lpfnWndProc = &SingleInstance::window_proc;
  cls.hInstance = module;
  cls.lpszClassName = window_class->c_str();
  if (!RegisterClassExW(&cls) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    const std::string why = last_error_text();
    {
      std::lock_guard<std::mutex> guard(held_lock);
      held.erase(*mutex_name);
    }
    ReleaseMutex(mutex.h);
    return std::unexpected("the instance window's class could not be registered: " + why);
  }
  std::unique_ptr<SingleInstance> instance(new SingleInstance(mutex.h, nullptr, *window_class, *mutex_name));
  mutex.h = nullptr;  // the instance's now
  if (!CreateWindowExW(0, window_class->c_str(), L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, module, instance.get())) {
    return std::unexpected("the instance window could not be made: " + last_error_text());
  }
  return instance;
}

SingleInstance::SingleInstance(HANDLE mutex, HWND window, std::wstring window_class, std::wstring mutex_name)
    : mutex_(mutex), window_(window), window_class_(std::move(window_class)), mutex_name_(std::move(mutex_name)) {}

SingleInstance::~SingleInstance() {
  // The window goes first: a launch that finds no window while the mutex is still owned looks
  // again, and becomes the running instance once the mutex is free.
  if (window_) {
    SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    DestroyWindow(window_);
  }
  UnregisterClassW(window_class_.c_str(), GetModuleHandleW(nullptr));
  {
    std::lock_guard<std::mutex> guard(held_lock);
    held.erase(mutex_name_);
  }
  ReleaseMutex(mutex_);
  CloseHandle(mutex_);
}

void SingleInstance::listen(Callback callback) { callback_ = std::make_shared<Callback>(std::move(callback)); }

LRESULT CALLBACK SingleInstance::window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* self = static_cast<SingleInstance*>(reinterpret_cast<const CREATESTRUCTW*>(lparam)->lpCreateParams);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    self->window_ = hwnd;
  }
  auto* self = reinterpret_cast<SingleInstance*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (message != WM_COPYDATA || !self) return DefWindowProcW(hwnd, message, wparam, lparam);
  try {
    return self->take(reinterpret_cast<const COPYDATASTRUCT*>(lparam));
  } catch (const std::exception& e) {
    log::error(kTarget, "a hand-over could not be taken: {}", e.what());
  } catch (...) {
    log::error(kTarget, "a hand-over could not be taken");
  }
  return FALSE;
}

// Whatever sent it, the message is only data: sizes and tag are checked before a byte is read,
// the text is parsed with limits, and nothing in it is taken for more than arguments.
LRESULT SingleInstance::take(const COPYDATASTRUCT* data) {
  if (!data) return FALSE;
  if (!callback_) return FALSE;  // not listening yet: the launch tries again
  auto decoded = decode_hand_over(data->dwData, data->lpData, data->cbData);
  if (!decoded) {
    log::warn(kTarget, "ignored a malformed hand-over: {}", decoded.error());
    return FALSE;
  }
  if (!take_token(token_name(mutex_name_, decoded->token))) {
    log::warn(kTarget, "a second launch gave up before its hand-over was taken; ignored");
    return FALSE;
  }
  // The second launch is released by this answer; the callback runs after it, on this thread.
  post_to_main([callback = callback_, h = std::move(decoded->hand_over)]() mutable {
    try {
      (*callback)(std::move(h));
    } catch (const std::exception& e) {
      log::error(kTarget, "second-instance handler failed: {}", e.what());
    }
  });
  return TRUE;
}

}  // namespace shell::win32
