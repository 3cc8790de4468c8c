#pragma once
// A flat menu exported over D-Bus as com.canonical.dbusmenu (protocol version 3), the menu
// protocol StatusNotifierItem hosts read. Item 0 is the root; the entries are items 1…n in
// their order.
#include <gio/gio.h>

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/tray_icon.h"

namespace shell {

class DbusMenu {
 public:
  // Runs on the thread that exported the menu, after the host's call has been answered.
  using Activate = std::function<void(std::string_view id)>;

  DbusMenu(std::vector<MenuEntry> entries, Activate on_activate);
  ~DbusMenu();
  DbusMenu(const DbusMenu&) = delete;
  DbusMenu& operator=(const DbusMenu&) = delete;

  // Serves the menu at `path` on `connection`; method calls run in the calling thread's context.
  std::expected<void, std::string> export_on(GDBusConnection* connection, const std::string& path);

  // dbusmenu reads a single "_" as a mnemonic marker; a literal one is written "__".
  static std::string wire_label(std::string_view label);

 private:
  static void on_call(GDBusConnection*, const char* sender, const char* path, const char* interface,
                      const char* method, GVariant* params, GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_get(GDBusConnection*, const char* sender, const char* path, const char* interface,
                          const char* property, GError** error, gpointer self);
  void call(const char* method, GVariant* params, GDBusMethodInvocation* invocation);
  bool known(int id) const { return id >= 0 && static_cast<size_t>(id) <= entries_.size(); }
  GVariant* properties(int id, GVariant* names) const;  // a{sv}, floating
  GVariant* layout(int id, int depth, GVariant* names) const;  // (ia{sv}av), floating
  void activate(int id);

  std::vector<MenuEntry> entries_;
  Activate on_activate_;
  GDBusConnection* connection_ = nullptr;
  guint registration_ = 0;
};

}  // namespace shell
