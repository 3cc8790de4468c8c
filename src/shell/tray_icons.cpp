// The application's tray icons by id (shell/tray_icon.h), whatever backend made them.
#include <algorithm>
#include <mutex>
#include <vector>

#include "shell/tray_icon.h"

namespace shell {
namespace {

std::mutex registry_lock;
std::vector<std::shared_ptr<TrayIcon>>& registry() {
  static std::vector<std::shared_ptr<TrayIcon>> icons;
  return icons;
}

}  // namespace

void add_tray_icon(std::shared_ptr<TrayIcon> icon) {
  std::lock_guard lock(registry_lock);
  auto& icons = registry();
  std::erase_if(icons, [&](const auto& i) { return i->id() == icon->id(); });
  icons.push_back(std::move(icon));
}

std::shared_ptr<TrayIcon> find_tray_icon(std::string_view id) {
  std::lock_guard lock(registry_lock);
  for (const auto& icon : registry()) {
    if (icon->id() == id) return icon;
  }
  return nullptr;
}

void remove_tray_icon(std::string_view id) {
  std::shared_ptr<TrayIcon> gone;  // released outside the lock
  {
    std::lock_guard lock(registry_lock);
    auto& icons = registry();
    const auto it = std::find_if(icons.begin(), icons.end(), [&](const auto& i) { return i->id() == id; });
    if (it == icons.end()) return;
    gone = std::move(*it);
    icons.erase(it);
  }
}

}  // namespace shell
