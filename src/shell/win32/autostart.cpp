// Login autostart on Windows: a value of the user's Run key holding the quoted executable path.
#include "shell/autostart.h"

#include "shell/win32/registry.h"

namespace shell {
namespace {

constexpr const char* kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
// Where the Startup settings (Task Manager, Settings > Apps > Startup) switch an entry off
// without removing it: a binary value of the same name whose first byte is odd when it is off.
constexpr const char* kApprovedKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";

std::string command_of(const std::string& executable) { return "\"" + executable + "\""; }

}  // namespace

std::string Autostart::entry_path() const { return std::string("HKEY_CURRENT_USER\\") + kRunKey + "\\" + name_; }

std::expected<void, std::string> Autostart::enable() const {
  if (auto written = registry::set_string(kRunKey, name_, command_of(executable_)); !written) return written;
  // Turned on here means on: a switch-off recorded by the Startup settings would keep it off.
  return registry::delete_value(kApprovedKey, name_);
}

std::expected<void, std::string> Autostart::disable() const {
  if (auto removed = registry::delete_value(kRunKey, name_); !removed) return removed;
  return registry::delete_value(kApprovedKey, name_);
}

std::expected<bool, std::string> Autostart::is_enabled() const {
  auto command = registry::get_string(kRunKey, name_);
  if (!command) return std::unexpected(command.error());
  if (!*command) return false;
  auto approved = registry::get_bytes(kApprovedKey, name_);
  if (!approved) return std::unexpected(approved.error());
  return !(*approved && !(*approved)->empty() && ((*approved)->front() & 1));
}

std::expected<bool, std::string> Autostart::refresh() const {
  auto command = registry::get_string(kRunKey, name_);
  if (!command) return std::unexpected(command.error());
  if (!*command || **command == command_of(executable_)) return false;
  if (auto written = registry::set_string(kRunKey, name_, command_of(executable_)); !written) {
    return std::unexpected(written.error());
  }
  return true;
}

}  // namespace shell
