#pragma once
// Tray icons with a menu, an image and a tooltip. Linux (shell/linux/sni_item.cpp): a
// StatusNotifierItem on the session bus (org.kde.StatusNotifierItem, with the menu exported as
// com.canonical.dbusmenu), registered with the org.kde.StatusNotifierWatcher and again whenever a
// watcher appears later; with no watcher on the bus the icon simply waits for one. Windows
// (shell/win32/tray_icon.cpp): a notification-area icon, added again when Explorer restarts.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <span>
#include <vector>

namespace shell {

struct MenuEntry {
  std::string id;  // the application's name for the item, handed back on activation
  std::string label;
  bool separator = false;
};

// Straight (not premultiplied) 8-bit RGBA, row after row, no padding.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;

  bool operator==(const Image&) const = default;
};

// Decodes a PNG of any colour type into RGBA; fails with the decoder's message.
std::expected<Image, std::string> decode_png(std::span<const std::uint8_t> bytes);

enum class TrayButton { Left, Middle, Right };

// A pointer event on the icon. Hosts only report finished clicks: a left click (Activate), a
// middle click (SecondaryActivate) and a right click (ContextMenu).
struct TrayClick {
  TrayButton button = TrayButton::Left;
  bool released = true;
  bool double_click = false;
  int x = 0, y = 0;  // screen position, when the host tells it
};

struct TrayIconOptions {
  std::string id;     // the application's name for the icon
  std::string title;  // the application's name, shown by some hosts
  std::string tooltip;
  Image image;
  std::vector<MenuEntry> menu;
  // Whether a left click opens the menu rather than reaching on_click.
  bool menu_on_left_click = false;
  // Only meaningful where menu-bar icons are tinted by the system; kept for the record here.
  bool template_image = false;
  std::function<void(std::string_view item)> on_menu;   // main thread
  std::function<void(const TrayClick&)> on_click;       // main thread
};

class TrayIcon {
 public:
  // Main thread. Fails when the item cannot be served on the bus it is connected to; a missing
  // session bus is not a failure (the icon then shows nowhere and a warning is logged).
  static std::expected<std::shared_ptr<TrayIcon>, std::string> create(TrayIconOptions options);
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  const std::string& id() const;
  // The icon's name with the system's tray (Linux: the item's bus name,
  // "org.kde.StatusNotifierItem-<pid>-<n>"); empty while it has none.
  const std::string& bus_name() const;

  // Any thread: the change is posted to the main thread as one step, image (when given) first,
  // then the tooltip, so hosts never see the image of one update with the text of another.
  void set_appearance(std::optional<Image> image, std::string tooltip);

  // Main thread: what hosts are shown now.
  std::string tooltip() const;
  Image image() const;

  struct Impl;

 private:
  explicit TrayIcon(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// The application's tray icons by id. Safe from any thread; the list is locked only while it is
// searched or changed, never while an icon is called.
void add_tray_icon(std::shared_ptr<TrayIcon> icon);  // replaces one with the same id
std::shared_ptr<TrayIcon> find_tray_icon(std::string_view id);
void remove_tray_icon(std::string_view id);

}  // namespace shell
