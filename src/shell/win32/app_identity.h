#pragma once
// Who this program is to Windows' notifications: its application user model id, the class that
// takes clicks on its toasts once they are in the Action Center or outlive the program (a COM
// local server, registered per user), and the Start-menu shortcut carrying both, without which an
// unpackaged program's toasts are not shown.
#include <expected>
#include <filesystem>
#include <string>

namespace shell::win32 {

struct AppIdentity {
  std::string user_model_id;  // "com.example.app"
  std::string activator;      // the activator class's CLSID, "{…}"; empty for none
  std::string shortcut_name;  // the shortcut's file name without ".lnk"
};

// At start, once: the process's user model id, the activator's LocalServer32 entry naming
// `program`, and the Start-menu shortcut. Nothing here stops the start: each failure is logged
// as a warning. The identity is kept for the notification backend.
void claim_app_identity(AppIdentity identity, const std::filesystem::path& program);

// What claim_app_identity kept (empty members before it ran).
const AppIdentity& app_identity();

// <Start menu programs folder>\<name>.lnk of this user.
std::expected<std::filesystem::path, std::string> start_menu_shortcut(const std::string& name);

// Makes sure the shortcut at `link` exists and carries the user model id and the activator class:
// an existing shortcut keeps its target and only gets what it lacks; a missing one is made,
// pointing at `program`.
std::expected<void, std::string> ensure_shortcut(const std::filesystem::path& link, const std::filesystem::path& program,
                                                 const AppIdentity& identity);

// HKCU\Software\Classes\CLSID\<activator>\LocalServer32 = "<program>" -ToastActivated.
std::expected<void, std::string> register_activator(const std::string& activator, const std::filesystem::path& program);

}  // namespace shell::win32
