// Win32 + WebView2 backend of the window shell.
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "os/win32/wide.h"
#include "shell/bridge_script.h"
#include "shell/log.h"
#include "shell/main_thread.h"
#include "shell/paths.h"
#include "shell/shell.h"
#include "shell/window_app.h"
#include "shell/win32/app_identity.h"
#include "shell/win32/message_loop.h"
#include "shell/win32/single_instance.h"
#include "shell/win32/webview_host.h"
#include "shell/win32/webview_loader.h"
#include "shell/win32/window_operations.h"
#ifdef SHELL_AUTOMATION
#include "shell/win32/windowless_app.h"
#endif

namespace shell {
namespace {

using tarvel::os::win32::last_error_text;
using tarvel::os::win32::narrow;
using tarvel::os::win32::widen;

constexpr const char* kTarget = "shell";
// The page's own origin: a name that never resolves, served only from the embedded assets.
constexpr const char* kPageOrigin = "https://app.invalid";
constexpr const wchar_t* kWindowClass = L"ShellMainWindow";
constexpr const wchar_t* kOwnerClass = L"ShellWindowOwner";

#ifdef SHELL_AUTOMATION
constexpr bool kAutomation = true;
#else
constexpr bool kAutomation = false;
#endif

// Sizes in the window definition are in device-independent pixels.
int scaled(int value, UINT dpi) { return MulDiv(value, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI); }

// Started from Explorer or a link, nobody reads the program's standard error: what stops it from
// starting is told in a message box (the caller still writes it to standard error).
void tell_user(const std::string& product_name, const std::wstring& text) {
  MessageBoxW(nullptr, text.c_str(), widen(product_name).c_str(), MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

class WinApp final : public WindowApp {
 public:
  WinApp(Config config, CommandTable commands, std::unique_ptr<win32::SingleInstance> instance)
      : WindowApp(std::move(config), std::move(commands), [this](const std::string& script, std::function<void()> done) {
          if (host_) {
            host_->evaluate(script, std::move(done));
          } else {
            done();
          }
        }),
        instance_(std::move(instance)) {
    add_window_operations(operations_, [this] { return window_; });
  }

  std::expected<void, std::string> create_window(const win32::WebView2Loader& loader);
  void listen_for_second_instances(SecondInstanceHandler handler) {
    if (!instance_) return;
    instance_->listen([this, handler = std::move(handler)](HandOver h) { take_launch(handler, h.args, h.cwd); });
  }

  // ---- App
  void show_window(std::string_view label) override {
    post([this, label = std::string(label)] {
      if (label != config_.window.label || !window_) return;
      ShowWindow(window_, IsIconic(window_) ? SW_RESTORE : SW_SHOW);
      SetForegroundWindow(window_);
    });
  }
  void hide_window(std::string_view label) override {
    post([this, label = std::string(label)] {
      if (label == config_.window.label && window_) ShowWindow(window_, SW_HIDE);
    });
  }
  bool has_window(std::string_view label) const override { return window_ && label == config_.window.label; }
  std::optional<bool> is_window_visible(std::string_view label) const override {
    if (!has_window(label)) return std::nullopt;
    return IsWindowVisible(window_) != FALSE;
  }
  int run(ExitHandler on_exit) override {
    on_exit_ = std::move(on_exit);
    win32::pump_messages_until(exit_requested_);
    run_exit_handler();
    if (relaunch_) start_successor(*relaunch_);
    return exit_code_;
  }

  // The web view could not be made at all: the window would stay empty for good.
  void web_view_failed(HRESULT hr) {
    if (win32::runtime_missing(hr)) {
      show_runtime_missing(config_.product_name);
      log::error(kTarget, "the Microsoft Edge WebView2 Runtime is not installed");
      end_loop(1);
    }
  }

  static void show_runtime_missing(const std::string& product_name) {
    tell_user(product_name, win32::runtime_missing_text(product_name));
  }

 private:
  static LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam);
  void start_web_view();

  void quit_loop() override {
    PostMessageW(window_, WM_NULL, 0, 0);  // wakes GetMessage to see the request
  }
  void start_successor(const std::string& program);

  std::unique_ptr<win32::SingleInstance> instance_;
  const win32::WebView2Loader* loader_ = nullptr;
  std::unique_ptr<win32::WebViewHost> host_;
  HWND owner_ = nullptr;
  HWND window_ = nullptr;
};

LRESULT CALLBACK WinApp::window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    static_cast<WinApp*>(create->lpCreateParams)->window_ = hwnd;
  }
  auto* app = reinterpret_cast<WinApp*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!app) return DefWindowProcW(hwnd, message, wparam, lparam);
  try {
    return app->handle(message, wparam, lparam);
  } catch (const std::exception& e) {
    log::error(kTarget, "window message {} failed: {}", message, e.what());
    return 0;
  }
}

LRESULT WinApp::handle(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_SIZE:
      if (host_) host_->fit_to_window();
      return 0;
    case WM_MOVE:
      if (host_) host_->window_moved();
      return 0;
    case WM_SHOWWINDOW:
      if (host_) host_->set_visible(wparam != FALSE);
      break;
    case WM_GETMINMAXINFO: {
      const UINT dpi = GetDpiForWindow(window_);
      auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
      RECT frame{0, 0, scaled(config_.window.min_width, dpi), scaled(config_.window.min_height, dpi)};
      AdjustWindowRectExForDpi(&frame, WS_OVERLAPPEDWINDOW, FALSE, 0, dpi);
      if (config_.window.min_width > 0) info->ptMinTrackSize.x = frame.right - frame.left;
      if (config_.window.min_height > 0) info->ptMinTrackSize.y = frame.bottom - frame.top;
      return 0;
    }
    case WM_DPICHANGED: {
      const auto* suggested = reinterpret_cast<const RECT*>(lparam);
      SetWindowPos(window_, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                   suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_CLOSE:
      if (close_handler_) {
        try {
          if (close_handler_()) return 0;
        } catch (const std::exception& e) {
          log::error(kTarget, "close handler failed: {}", e.what());
          return 0;
        }
      }
      end_loop(0);
      return 0;
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      // The session ends: the process is ended once this returns, so the clean-up runs now.
      if (wparam) {
        log::info(kTarget, "the session is ending: quitting");
        run_exit_handler();
      }
      return 0;
    default:
      break;
  }
  return DefWindowProcW(window_, message, wparam, lparam);
}

std::expected<void, std::string> WinApp::create_window(const win32::WebView2Loader& loader) {
  loader_ = &loader;
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW cls{};
  cls.cbSize = sizeof cls;
  cls.style = CS_HREDRAW | CS_VREDRAW;
  cls.lpfnWndProc = &WinApp::window_proc;
  cls.hInstance = instance;
  cls.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  cls.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  cls.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(1));
  cls.hIconSm = cls.hIcon;
  cls.lpszClassName = kWindowClass;
  if (!RegisterClassExW(&cls)) return std::unexpected("the window class could not be registered: " + last_error_text());

  const auto& w = config_.window;
  if (w.skip_taskbar) {
    // A window owned by a hidden one has no taskbar button, and keeps its normal frame.
    WNDCLASSEXW owner{};
    owner.cbSize = sizeof owner;
    owner.lpfnWndProc = DefWindowProcW;
    owner.hInstance = instance;
    owner.lpszClassName = kOwnerClass;
    RegisterClassExW(&owner);
    owner_ = CreateWindowExW(0, kOwnerClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, instance, nullptr);
  }
  DWORD style = WS_OVERLAPPEDWINDOW;
  if (!w.resizable) style &= ~(WS_THICKFRAME | WS_MAXIMIZEBOX);
  if (!w.decorations) style = WS_POPUP | (w.resizable ? WS_THICKFRAME : 0);

  // Sized for the monitor the window opens on, in its pixels.
  POINT origin{0, 0};
  const UINT dpi = GetDpiForSystem();
  RECT frame{0, 0, scaled(w.width, dpi), scaled(w.height, dpi)};
  AdjustWindowRectExForDpi(&frame, style, FALSE, 0, dpi);
  const int width = frame.right - frame.left, height = frame.bottom - frame.top;
  int x = CW_USEDEFAULT, y = CW_USEDEFAULT;
  if (w.centred) {
    MONITORINFO monitor{sizeof monitor};
    GetMonitorInfoW(MonitorFromPoint(origin, MONITOR_DEFAULTTOPRIMARY), &monitor);
    const RECT& work = monitor.rcWork;
    x = work.left + std::max(0L, (work.right - work.left - width) / 2);
    y = work.top + std::max(0L, (work.bottom - work.top - height) / 2);
  }
  if (!CreateWindowExW(0, kWindowClass, widen(w.title).c_str(), style, x, y, width, height, owner_, nullptr, instance,
                       this)) {
    return std::unexpected("the window could not be created: " + last_error_text());
  }
  start_web_view();
  if (w.visible) {
    ShowWindow(window_, SW_SHOWNORMAL);
    UpdateWindow(window_);
  }
  return {};
}

void WinApp::start_web_view() {
  win32::WebViewOptions options;
  options.page_origin = kPageOrigin;
  options.script = bridge_script(BridgeTransport::WebView2, kAutomation, config_.held_events, bridge_.key());
  options.content_security_policy = config_.content_security_policy;
  options.open_in_browser = [](const std::string& href) {
    const std::wstring target = widen(href);
    SHELLEXECUTEINFOW run{sizeof run};
    run.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    run.lpVerb = L"open";
    run.lpFile = target.c_str();
    run.nShow = SW_SHOWNORMAL;
    if (!ShellExecuteExW(&run)) log::warn(kTarget, "could not open {} in the browser: {}", href, last_error_text());
  };
  options.failed = [this](HRESULT hr) { web_view_failed(hr); };
  options.restart = [this] { start_web_view(); };
  host_ = std::make_unique<win32::WebViewHost>(window_, bridge_, events_, assets_, std::move(options));

  // The web view's profile belongs to this machine: under the local, not the roaming, folder.
  const std::wstring profile = widen(user_folder("cache").value_or(".") + "\\" + config_.identifier + "\\WebView2");
  auto created = win32::Handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                                ICoreWebView2Environment*>::make([this](HRESULT hr, ICoreWebView2Environment* env) {
    if (SUCCEEDED(hr) && env) {
      host_->start(env);
    } else {
      log::error(kTarget, "the web view's environment could not be created (0x{:08x})", static_cast<unsigned long>(hr));
      web_view_failed(hr);
    }
    return S_OK;
  });
  if (const HRESULT hr = loader_->create_environment(profile, created.get()); FAILED(hr)) {
    log::error(kTarget, "the web view's environment could not be created (0x{:08x})", static_cast<unsigned long>(hr));
    post([this, hr] { web_view_failed(hr); });
  }
}

void WinApp::start_successor(const std::string& program) {
  // The successor must be able to claim the single instance, so the claim goes first.
  instance_.reset();
  std::wstring command = L"\"" + widen(program) + L"\"";
  STARTUPINFOW startup{sizeof startup};
  PROCESS_INFORMATION process{};
  // No handles are inherited: the successor starts with none of this process's.
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    log::error(kTarget, "could not start {}: {}", program, last_error_text());
    exit_code_ = 1;
    return;
  }
  log::info(kTarget, "started {} (pid {}) to take over", program, process.dwProcessId);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
}

std::vector<std::string> launch_args;

}  // namespace

// The start that is the same with and without the window: COM, the identity, autostart, the
// managed state.
static std::expected<void, std::string> start_common(WindowApp& app) {
  if (const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); FAILED(hr)) {
    return std::unexpected(fmt::format("COM could not be started (0x{:08x})", static_cast<unsigned long>(hr)));
  }
  const Config& config = app.config();
  // Before the window: the taskbar and the toasts know the program by this identity.
  win32::claim_app_identity({config.identifier, config.notification_activator, config.product_name},
                            std::filesystem::path(widen(executable_path())));
  if (auto refreshed = app.autostart().refresh(); !refreshed) {
    log::warn(kTarget, "the login autostart entry could not be updated: {}", refreshed.error());
  } else if (*refreshed) {
    log::info(kTarget, "the login autostart entry now starts {}", launch_path());
  }
  return {};
}

std::expected<std::unique_ptr<App>, std::string> Builder::build(Config config) {
  std::unique_ptr<win32::SingleInstance> instance;
  if (second_instance_) {
    auto acquired = win32::SingleInstance::acquire(config.identifier, win32::this_launch());
    if (!acquired) {
      tell_user(config.product_name, widen(config.product_name + " could not start: " + acquired.error()));
      return std::unexpected("single instance: " + acquired.error());
    }
    if (!*acquired) std::exit(0);  // handed over to the running instance
    instance = std::move(*acquired);
    win32::hold_running_marker(config.identifier);
  }

#ifdef SHELL_AUTOMATION
  // Test builds: no web view and no runtime check; a test drives the program over its channel.
  if (config.windowless) {
    log::info(kTarget, "starting without the window: calls and events on standard input and output");
    auto app = std::make_unique<win32::WindowlessApp>(std::move(config), std::move(commands_), std::move(instance));
    if (auto started = start_common(*app); !started) return std::unexpected(started.error());
    app->set_managed(std::move(managed_));
    if (setup_) {
      if (auto ok = setup_(*app); !ok) return std::unexpected("Failed to setup app: " + ok.error());
    }
    app->start(std::move(second_instance_));
    app->deep_links().inspect_launch(launch_arguments());
    return app;
  }
#endif
  // The web view runs the page; without its runtime the program cannot show anything, so the
  // user is told before anything else starts.
  const auto folder = resource_folder_of(executable_path());
  static std::optional<win32::WebView2Loader> loader;
  auto loaded = win32::WebView2Loader::load(widen(folder.value_or(".")));
  if (!loaded) {
    const std::string& name = config.product_name;
    tell_user(name, widen(name + " cannot start: " + loaded.error() + "\n\nInstall " + name + " again."));
    return std::unexpected(loaded.error());
  }
  loader = *loaded;
  if (!loader->runtime_version()) {
    WinApp::show_runtime_missing(config.product_name);
    return std::unexpected(std::string("the Microsoft Edge WebView2 Runtime is not installed"));
  }
  auto app = std::make_unique<WinApp>(std::move(config), std::move(commands_), std::move(instance));
  if (auto started = start_common(*app); !started) return std::unexpected(started.error());
  app->set_managed(std::move(managed_));
  if (auto made = app->create_window(*loader); !made) return std::unexpected(made.error());
  app->listen_for_second_instances(std::move(second_instance_));
  if (setup_) {
    if (auto ok = setup_(*app); !ok) return std::unexpected("Failed to setup app: " + ok.error());
  }
  // The links facility looks at this launch too, as at later ones, once the set-up listens.
  app->deep_links().inspect_launch(launch_arguments());
  return app;
}

const std::vector<std::string>& launch_arguments() { return launch_args; }

void prepare_process(int, char**) {
  mark_main_thread();
  // The arguments as the user gave them, in UTF-8: main()'s are in the system's code page.
  int count = 0;
  if (LPWSTR* args = CommandLineToArgvW(GetCommandLineW(), &count)) {
    for (int i = 0; i < count; ++i) launch_args.push_back(narrow(args[i]));
    LocalFree(args);
  }
}

std::string executable_path() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      return narrow(path);
    }
    path.resize(path.size() * 2);
  }
}

std::string launch_path() { return executable_path(); }

}  // namespace shell
