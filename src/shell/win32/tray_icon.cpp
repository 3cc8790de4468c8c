// The tray icon on Windows: a notification-area icon (Shell_NotifyIconW, version 4) owned by a
// hidden top-level window of its own on the main thread. Only top-level windows hear
// "TaskbarCreated", which Explorer sends when it starts again: the icon is then added anew.
#include <windows.h>
#include <shellapi.h>
#include <windowsx.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "os/win32/wide.h"
#include "shell/log.h"
#include "shell/main_thread.h"
#include "shell/tray_icon.h"
#include "shell/win32/tray_balloon.h"
#include "shell/win32/tray_image.h"

namespace shell {
namespace {

using tarvel::os::win32::widen;

constexpr const char* kTarget = "shell::tray";
constexpr UINT kTrayMessage = WM_APP + 2;
constexpr const wchar_t* kWindowClass = L"ShellTrayWindow";
// The menu's command ids start here; 0 is "nothing chosen".
constexpr UINT kFirstCommand = 1;

std::atomic<UINT> next_icon_id{1};

}  // namespace

namespace win32 {

std::wstring cut_utf16(std::wstring text, size_t most) {
  if (text.size() > most) {
    size_t end = most;
    if (end > 0 && text[end - 1] >= 0xD800 && text[end - 1] <= 0xDBFF) --end;
    text.resize(end);
  }
  return text;
}

}  // namespace win32

struct TrayIcon::Impl {
  TrayIconOptions options;
  UINT id = 0;
  HWND window = nullptr;
  HICON icon = nullptr;
  std::atomic<bool> added{false};  // read by balloons from any thread
  std::string name;  // "<window>-<id>" once the shell holds the icon
  UINT taskbar_created = 0;
  mutable std::mutex lock;  // tooltip and image, read from any thread
  std::string tooltip;
  Image image;

  ~Impl() {
    remove();
    if (window) DestroyWindow(window);
    if (icon) DestroyIcon(icon);
  }

  NOTIFYICONDATAW data(UINT flags) const {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = window;
    nid.uID = id;
    nid.uFlags = flags;
    nid.uCallbackMessage = kTrayMessage;
    nid.hIcon = icon;
    std::wstring tip;
    {
      std::lock_guard guard(lock);
      tip = win32::cut_utf16(widen(tooltip), std::size(nid.szTip) - 1);
    }
    wcsncpy(nid.szTip, tip.c_str(), std::size(nid.szTip) - 1);
    return nid;
  }

  // Adds the icon to the notification area (again, after Explorer restarted).
  bool add() {
    NOTIFYICONDATAW nid = data(NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP);
    if (!Shell_NotifyIconW(NIM_ADD, &nid)) {
      // Already there (a TaskbarCreated for an icon that survived): bring it up to date instead.
      if (!Shell_NotifyIconW(NIM_MODIFY, &nid)) return false;
    }
    nid.uVersion = NOTIFYICON_VERSION_4;
    Shell_NotifyIconW(NIM_SETVERSION, &nid);
    added = true;
    name = "notifyicon-" + std::to_string(reinterpret_cast<uintptr_t>(window)) + "-" + std::to_string(id);
    return true;
  }

  void remove() {
    if (!added) return;
    NOTIFYICONDATAW nid = data(0);
    Shell_NotifyIconW(NIM_DELETE, &nid);
    added = false;
  }

  void show_menu(POINT at) {
    HMENU menu = CreatePopupMenu();
    if (!menu) return;
    UINT command = kFirstCommand;
    for (const auto& entry : options.menu) {
      if (entry.separator) {
        AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
      } else {
        AppendMenuW(menu, MF_STRING, command, widen(entry.label).c_str());
      }
      ++command;
    }
    // The menu must belong to the foreground window, or it stays open when the user clicks
    // elsewhere; the empty message afterwards lets it close properly.
    SetForegroundWindow(window);
    const UINT chosen = static_cast<UINT>(TrackPopupMenuEx(
        menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON | menu_alignment(), at.x, at.y, window, nullptr));
    PostMessageW(window, WM_NULL, 0, 0);
    DestroyMenu(menu);
    if (chosen >= kFirstCommand && chosen - kFirstCommand < options.menu.size()) {
      const auto& entry = options.menu[chosen - kFirstCommand];
      if (!entry.separator && options.on_menu) options.on_menu(entry.id);
    }
  }

  static void balloon_clicked();

  static UINT menu_alignment() {
    return GetSystemMetrics(SM_MENUDROPALIGNMENT) ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
  }

  void click(TrayButton button, bool double_click, POINT at) {
    if (!options.on_click) return;
    TrayClick c;
    c.button = button;
    c.double_click = double_click;
    c.x = at.x;
    c.y = at.y;
    options.on_click(c);
  }

  // A message of the icon (version 4: the event in the low word of lParam, the anchor in wParam).
  void on_icon_message(WPARAM wparam, LPARAM lparam) {
    const POINT at{GET_X_LPARAM(wparam), GET_Y_LPARAM(wparam)};
    switch (LOWORD(lparam)) {
      case NIN_SELECT:
      case NIN_KEYSELECT:
        if (options.menu_on_left_click) {
          show_menu(at);
        } else {
          click(TrayButton::Left, false, at);
        }
        break;
      case WM_LBUTTONDBLCLK:
        click(TrayButton::Left, true, at);
        break;
      case WM_MBUTTONUP:
        click(TrayButton::Middle, false, at);
        break;
      case WM_CONTEXTMENU:
        show_menu(at);
        break;
      case NIN_BALLOONUSERCLICK:
        balloon_clicked();
        break;
      default:
        break;
    }
  }

  static LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
      const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* impl = reinterpret_cast<Impl*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (impl) {
      try {
        if (message == kTrayMessage) {
          impl->on_icon_message(wparam, lparam);
          return 0;
        }
        if (message == impl->taskbar_created && impl->taskbar_created != 0) {
          impl->added = false;
          if (!impl->add()) log::warn(kTarget, "the tray icon could not be added again after Explorer restarted");
          return 0;
        }
      } catch (const std::exception& e) {
        log::error(kTarget, "tray message failed: {}", e.what());
        return 0;
      }
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
  }
};

namespace {

// The icon balloons show on, and who hears their click.
std::mutex balloon_lock;
std::weak_ptr<TrayIcon::Impl> balloon_icon;
std::function<void()> balloon_listener;

}  // namespace

void TrayIcon::Impl::balloon_clicked() {
  std::function<void()> listener;
  {
    std::lock_guard guard(balloon_lock);
    listener = balloon_listener;
  }
  if (listener) listener();
}

namespace win32 {

bool show_balloon(const std::string& title, const std::string& text) {
  std::shared_ptr<TrayIcon::Impl> icon;
  {
    std::lock_guard guard(balloon_lock);
    icon = balloon_icon.lock();
  }
  if (!icon || !icon->added) return false;
  // Only the balloon's own fields: the icon's image and tooltip stay as the main thread set them.
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = icon->window;
  nid.uID = icon->id;
  nid.uFlags = NIF_INFO;
  nid.dwInfoFlags = NIIF_INFO;
  wcsncpy(nid.szInfoTitle, cut_utf16(widen(title), kBalloonTitleMost).c_str(), kBalloonTitleMost);
  wcsncpy(nid.szInfo, cut_utf16(widen(text), kBalloonTextMost).c_str(), kBalloonTextMost);
  return Shell_NotifyIconW(NIM_MODIFY, &nid) != FALSE;
}

bool balloon_available() {
  std::lock_guard guard(balloon_lock);
  const auto icon = balloon_icon.lock();
  return icon && icon->added;
}

void on_balloon_click(std::function<void()> listener) {
  std::lock_guard guard(balloon_lock);
  balloon_listener = std::move(listener);
}

}  // namespace win32

std::expected<std::shared_ptr<TrayIcon>, std::string> TrayIcon::create(TrayIconOptions options) {
  auto impl = std::make_shared<Impl>();
  impl->options = std::move(options);
  impl->tooltip = impl->options.tooltip;
  impl->image = impl->options.image;
  impl->id = next_icon_id++;
  impl->taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");

  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW cls{};
  cls.cbSize = sizeof cls;
  cls.lpfnWndProc = &Impl::window_proc;
  cls.hInstance = instance;
  cls.lpszClassName = kWindowClass;
  RegisterClassExW(&cls);  // once per process; a second registration fails harmlessly
  impl->window = CreateWindowExW(WS_EX_TOOLWINDOW, kWindowClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                 instance, impl.get());
  if (!impl->window) return std::unexpected("the tray icon's window could not be made: " + tarvel::os::win32::last_error_text());
  // Explorer of another integrity level than ours must still be heard.
  ChangeWindowMessageFilterEx(impl->window, impl->taskbar_created, MSGFLT_ALLOW, nullptr);

  auto icon = win32::icon_from_image(impl->image);
  if (!icon) return std::unexpected(icon.error());
  impl->icon = *icon;
  // With no notification area (no shell running yet) the icon waits for TaskbarCreated.
  if (!impl->add()) log::warn(kTarget, "the notification area did not take the tray icon; it is added when Explorer starts");
  {
    std::lock_guard guard(balloon_lock);
    balloon_icon = impl;
  }
  return std::shared_ptr<TrayIcon>(new TrayIcon(std::move(impl)));
}

TrayIcon::~TrayIcon() = default;

const std::string& TrayIcon::id() const { return impl_->options.id; }
const std::string& TrayIcon::bus_name() const {
  static const std::string none;
  return impl_->added ? impl_->name : none;
}

std::string TrayIcon::tooltip() const {
  std::lock_guard guard(impl_->lock);
  return impl_->tooltip;
}

Image TrayIcon::image() const {
  std::lock_guard guard(impl_->lock);
  return impl_->image;
}

void TrayIcon::set_appearance(std::optional<Image> image, std::string tooltip) {
  // One step on the main thread: the shell never shows the image of one update with the text of
  // another.
  post_to_main([weak = std::weak_ptr<Impl>(impl_), image = std::move(image), tooltip = std::move(tooltip)]() mutable {
    auto impl = weak.lock();
    if (!impl) return;
    UINT flags = NIF_TIP | NIF_SHOWTIP;
    if (image) {
      auto icon = win32::icon_from_image(*image);
      if (icon) {
        if (impl->icon) DestroyIcon(impl->icon);
        impl->icon = *icon;
        flags |= NIF_ICON;
      } else {
        log::warn(kTarget, "tray image refused: {}", icon.error());
      }
    }
    {
      std::lock_guard guard(impl->lock);
      if (image && (flags & NIF_ICON)) impl->image = std::move(*image);
      impl->tooltip = std::move(tooltip);
    }
    if (!impl->added) return;  // shown once the notification area takes it
    NOTIFYICONDATAW nid = impl->data(flags);
    if (!Shell_NotifyIconW(NIM_MODIFY, &nid)) log::warn(kTarget, "the tray icon could not be updated");
  });
}

}  // namespace shell
