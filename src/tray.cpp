/*
 * Keeps what the tray icon should show in one mutex-guarded state and draws the icon from it.
 * set_attention and set_update_state change that state under the lock, release it, then call
 * apply, which posts apply_now to the app. apply_now finds the icon by its id, takes a snapshot
 * and derives picture and tooltip from that copy. Clicks and menu choices go the other way,
 * through the handlers that create installs, and end in the window functions.
 */
#include "tray.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <mutex>

#include "config.h"
#include "window.h"
#include "shell/log.h"
#include "shell/shell.h"
#include "shell/update/semver.h"
#include "tray_images.h"

namespace tarvel::tray {
namespace {

// The tray state: written by the commands, copied by apply; the lock is never held while the
// shell is called.
std::mutex state_lock;
State state;

void apply_now(shell::App& app) {
  (void)app;
  // Without an icon nothing is drawn, but the state stays stored for a later apply.
  auto icon = shell::find_tray_icon(kTrayId);
  if (!icon) return;
  // Picture and tooltip come from one copy, so they agree even if another thread changes the state
  // meanwhile.
  const State s = snapshot();
  auto image = shell::decode_png(png_of(picture_for(s)));
  if (!image) shell::log::warn(kTarget, "tray::apply icon decode failed: {}", image.error());
  // A failed decode costs only the image: the tooltip is still updated.
  icon->set_appearance(image ? std::optional<shell::Image>(std::move(*image)) : std::nullopt, tooltip_for(s));
}

}  // namespace

std::vector<std::string> status_lines(const State& s) {
  std::vector<std::string> lines;
  if (s.waiting == 1) {
    lines.emplace_back("1 session waiting on you");
  } else if (s.waiting >= 2) {
    lines.push_back(fmt::format("{} sessions waiting on you", s.waiting));
  }
  if (s.update_available) {
    // With version 1.2.3 and update_installable false, the line becomes "update to v1.2.3
    // available through your package manager".
    std::string line = s.update_version ? fmt::format("update to v{} available", *s.update_version)
                                        : std::string("update available");
    if (!s.update_installable) line += " through your package manager";
    lines.push_back(std::move(line));
  }
  return lines;
}

std::string tooltip_for(const State& s) {
  const auto lines = status_lines(s);
  if (lines.empty()) return kProductName;
  return fmt::format("{} — {}", kProductName, fmt::join(lines, " · "));
}

Picture picture_for(const State& s) {
  // Waiting sessions outrank an update: with both, the picture is Attention while the tooltip
  // still lists the two lines.
  if (s.waiting > 0) return Picture::Attention;
  if (s.update_available) return Picture::Update;
  return Picture::Base;
}

std::span<const std::uint8_t> png_of(Picture picture) {
  switch (picture) {
    case Picture::Update: return tray_images::kUpdate;
    case Picture::Attention: return tray_images::kAttention;
    case Picture::Base: break;
  }
  // Base leaves the switch to land here, as would a value outside the enum.
  return tray_images::kBase;
}

std::vector<shell::MenuEntry> menu_entries() {
  return {{"show", "Show Tarvel", false}, {"hide", "Hide", false}, {"", "", true}, {"quit", "Quit Tarvel", false}};
}

std::expected<void, std::string> create(shell::App& app) {
  // Starts from the base picture and plain product name without reading the state, so facts set
  // earlier appear only at the next apply.
  auto image = shell::decode_png(png_of(Picture::Base));
  if (!image) return std::unexpected(std::string("embedded tray.png must decode"));
  shell::TrayIconOptions options;
  options.id = kTrayId;
  options.title = kProductName;
  options.tooltip = kProductName;
  options.image = std::move(*image);
  options.menu = menu_entries();
  options.menu_on_left_click = false;
  options.template_image = true;
  // Both handlers hold app by reference, so it must outlive the icon.
  options.on_menu = [&app](std::string_view item) { on_menu(app, item); };
  options.on_click = [&app](const shell::TrayClick& click) { on_click(app, click); };
  auto icon = shell::TrayIcon::create(std::move(options));
  if (!icon) return std::unexpected(icon.error());
  shell::add_tray_icon(std::move(*icon));
  return {};
}

void on_menu(shell::App& app, std::string_view item) {
  if (item == "show") {
    show_main_window(app);
  } else if (item == "hide") {
    hide_main_window(app);
  } else if (item == "quit") {
    exit_program(app, 0);  // the exit handler stops the runner
  }
}

void on_click(shell::App& app, const shell::TrayClick& click) {
  // A click can be reported on press and on release; acting on both would toggle the window twice.
  if (click.button != shell::TrayButton::Left || !click.released || click.double_click) return;
  if (!app.has_window(kMainWindow)) return;
  const auto visible = app.is_window_visible(kMainWindow);
  if (visible && *visible) {
    hide_main_window(app);
  } else {
    show_main_window(app);  // shown and focused; also when visibility could not be told
  }
}

void set_attention(shell::App& app, std::uint64_t waiting) {
  {
    std::lock_guard lock(state_lock);
    state.waiting = waiting;
  }
  apply(app);
}

std::expected<void, std::string> set_update_state(shell::App& app, bool available, std::optional<std::string> version,
                                                  bool installable) {
  std::optional<std::string> stored;
  // Validation comes before the lock and any write, so a refused version changes nothing.
  if (version && !version->empty()) {
    // The tooltip shows it: only what the updater itself takes for a version, which holds no
    // markup and no line breaks.
    const auto parsed = shell::update::Version::parse(*version);
    if (!parsed) return std::unexpected(std::string("expected a version such as 1.2.3"));
    stored = parsed->text();
  }
  {
    std::lock_guard lock(state_lock);
    state.update_available = available;
    state.update_version = std::move(stored);
    state.update_installable = installable;
  }
  apply(app);
  return {};
}

// No version is passed, so parsing cannot refuse it and the result can be dropped; the waiting
// count is untouched.
void clear_update_indication(shell::App& app) { (void)set_update_state(app, false, std::nullopt); }

void apply(shell::App& app) {
  // The snapshot is taken on the main thread, so applies from several threads show the latest
  // state in the end, whatever order they ran in.
  app.post([&app] { apply_now(app); });
}

State snapshot() {
  std::lock_guard lock(state_lock);
  return state;
}

}  // namespace tarvel::tray
