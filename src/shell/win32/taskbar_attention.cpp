#include "shell/win32/taskbar_attention.h"

#include <shobjidl.h>

#include <fmt/format.h>

#include "os/win32/wide.h"
#include "shell/window_attention.h"
#include "shell/win32/com.h"

namespace shell::win32 {

template <>
inline const IID& iid_of<ITaskbarList3>() {
  return IID_ITaskbarList3;
}

namespace {

using tarvel::os::win32::widen;

constexpr int kBadge = 16;  // the overlay's size in pixels at 100 %
constexpr COLORREF kBadgeColour = RGB(0xC6, 0x28, 0x28);
constexpr COLORREF kTextColour = RGB(0xFF, 0xFF, 0xFF);

// The count drawn white on a red disc. GDI writes no alpha, so every pixel it drew is made
// opaque afterwards (nothing is drawn black).
HICON badge_icon(const std::string& text) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(info.bmiHeader);
  info.bmiHeader.biWidth = kBadge;
  info.bmiHeader.biHeight = -kBadge;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HDC dc = CreateCompatibleDC(nullptr);
  HBITMAP colour = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (!dc || !colour || !bits) {
    if (colour) DeleteObject(colour);
    if (dc) DeleteDC(dc);
    return nullptr;
  }
  HGDIOBJ old_bitmap = SelectObject(dc, colour);
  HBRUSH brush = CreateSolidBrush(kBadgeColour);
  HGDIOBJ old_brush = SelectObject(dc, brush);
  HGDIOBJ old_pen = SelectObject(dc, GetStockObject(NULL_PEN));
  Ellipse(dc, 0, 0, kBadge + 1, kBadge + 1);
  HFONT font = CreateFontW(text.size() > 1 ? -9 : -11, 0, 0, 0, FW_BOLD, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                           OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, ANTIALIASED_QUALITY, DEFAULT_PITCH, L"Segoe UI");
  HGDIOBJ old_font = SelectObject(dc, font);
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, kTextColour);
  RECT area{0, 0, kBadge, kBadge};
  std::wstring wide = widen(text);
  DrawTextW(dc, wide.c_str(), static_cast<int>(wide.size()), &area, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
  GdiFlush();
  auto* pixel = static_cast<std::uint32_t*>(bits);
  for (int i = 0; i < kBadge * kBadge; ++i) {
    if (pixel[i] & 0x00FFFFFF) pixel[i] |= 0xFF000000;
  }
  SelectObject(dc, old_font);
  SelectObject(dc, old_pen);
  SelectObject(dc, old_brush);
  SelectObject(dc, old_bitmap);
  DeleteObject(font);
  DeleteObject(brush);
  HBITMAP mask = CreateBitmap(kBadge, kBadge, 1, 1, nullptr);
  ICONINFO icon{TRUE, 0, 0, mask, colour};
  HICON made = mask ? CreateIconIndirect(&icon) : nullptr;
  if (mask) DeleteObject(mask);
  DeleteObject(colour);
  DeleteDC(dc);
  return made;
}

ComPtr<ITaskbarList3> taskbar_list() {
  static ComPtr<ITaskbarList3> list = [] {
    ComPtr<ITaskbarList3> made;
    if (FAILED(CoCreateInstance(CLSID_TaskbarList, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskbarList3,
                                reinterpret_cast<void**>(made.put()))) ||
        FAILED(made->HrInit())) {
      made = nullptr;
    }
    return made;
  }();
  return list;
}

}  // namespace

std::expected<void, std::string> request_attention(HWND window, std::uint64_t count, bool flash) {
  if (flash && count > 0 && GetForegroundWindow() != window) {
    FLASHWINFO once{sizeof(FLASHWINFO), window, FLASHW_TRAY | FLASHW_CAPTION, 1, 0};
    FlashWindowEx(&once);
  }
  ComPtr<ITaskbarList3> list = taskbar_list();
  if (!list) return std::unexpected(std::string("the taskbar is not available"));
  HICON icon = count > 0 ? badge_icon(attention_badge(count)) : nullptr;
  if (count > 0 && !icon) return std::unexpected(std::string("the badge could not be drawn"));
  const HRESULT hr = list->SetOverlayIcon(window, icon, widen(attention_description(count)).c_str());
  if (icon) DestroyIcon(icon);  // the taskbar keeps its own copy
  if (FAILED(hr)) return std::unexpected(fmt::format("taskbar overlay: HRESULT 0x{:08X}", static_cast<unsigned>(hr)));
  return {};
}

}  // namespace shell::win32
