#pragma once
// The tray icon "main-tray": the way back to the window, a small menu, and two facts pushed by
// the page — how many sessions wait on the user and whether an update is available — shown as
// the icon's image and tooltip.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/tray_icon.h"

namespace shell {
class App;
}

namespace tarvel::tray {

inline constexpr const char* kTrayId = "main-tray";
inline constexpr const char* kTarget = "tarvel_desktop_lib::tray";

struct State {
  std::uint64_t waiting = 0;
  bool update_available = false;
  std::optional<std::string> update_version;
  // Whether this installation installs updates itself; where it does not (a system package),
  // the update line says that the package manager brings the update.
  bool update_installable = true;

  bool operator==(const State&) const = default;
};

enum class Picture { Base, Update, Attention };

// ---- what the state looks like
// "1 session waiting on you" / "N sessions waiting on you", then the update line, when present.
std::vector<std::string> status_lines(const State& state);
// "Tarvel", or "Tarvel — " and the lines joined with " · ".
std::string tooltip_for(const State& state);
Picture picture_for(const State& state);
// The compiled-in PNG of a picture.
std::span<const std::uint8_t> png_of(Picture picture);
// "Show Tarvel", "Hide", a separator, "Quit Tarvel".
std::vector<shell::MenuEntry> menu_entries();

// ---- the icon (set-up hook, main thread)
// Creates the icon with its menu and handlers and registers it with the shell.
std::expected<void, std::string> create(shell::App& app);

// Main thread: the menu's action for an item id (unknown ids do nothing), and the click rule
// (only a single left click, on release, toggles the window).
void on_menu(shell::App& app, std::string_view item);
void on_click(shell::App& app, const shell::TrayClick& click);

// ---- state changes (any thread); each ends with apply
void set_attention(shell::App& app, std::uint64_t waiting);
// An empty version counts as none; any other must be a version the updater accepts, and is kept
// in its canonical form. Anything else is refused ("expected a version such as 1.2.3") and the
// state is left as it was. `installable`: whether this installation installs the update itself
// (set_tray_update_state asks the installation).
std::expected<void, std::string> set_update_state(shell::App& app, bool available, std::optional<std::string> version,
                                                  bool installable = true);
// The update indication goes away (the runner configuration was cleared).
void clear_update_indication(shell::App& app);

// Shows the current state on the icon; does nothing while there is no icon.
void apply(shell::App& app);

// A copy of the current state.
State snapshot();

}  // namespace tarvel::tray
