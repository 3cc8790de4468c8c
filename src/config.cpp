#include "config.h"

#include <cstdlib>
#include <string_view>

#include "config_values.h"
#include "links.h"
#include "notify.h"

namespace tarvel {

const char* version() { return TARVEL_VERSION; }
const char* default_server_url() { return TARVEL_DEFAULT_SERVER_URL; }
std::string update_endpoint() { return std::string(TARVEL_DEFAULT_SERVER_URL) + "/updates/latest.json"; }
shell::update::Settings updater_settings() {
  shell::update::Settings s;
  s.endpoints = {update_endpoint()};
  s.pubkey = TARVEL_UPDATE_PUBKEY;
  s.current_version = TARVEL_VERSION;
  s.executable = shell::executable_path();
  s.product_name = kProductName;
#ifdef TARVEL_AUTOMATION
  if (const char* endpoint = std::getenv("TARVEL_UPDATE_ENDPOINT"); endpoint && *endpoint) s.endpoints = {endpoint};
  if (const char* key = std::getenv("TARVEL_UPDATE_PUBKEY"); key && *key) s.pubkey = key;
#endif
  return s;
}
const char* build_source_dir() { return TARVEL_SOURCE_DIR_IN_BUILD ? TARVEL_SOURCE_DIR : ""; }

std::set<std::string> page_operations() {
  // Only what the page uses: its version and identity, events, dialogs, HTTP with its
  // resources, opening links, the settings store, paths, window dragging and the window's
  // attention mark. Never anything that executes, spawns or kills.
  std::set<std::string> ops = {
      "shell:app.version", "shell:app.name", "shell:app.identifier", "shell:event.emit", "shell:event.emit_to",
      "shell:dialog.message", "shell:dialog.open", "shell:dialog.save", "shell:http.fetch", "shell:http.fetch_send",
      "shell:http.fetch_read_body", "shell:http.fetch_cancel", "shell:http.fetch_cancel_body",
      "shell:resources.close", "shell:opener.open", "shell:path.resolve_directory", "shell:path.join",
      "shell:path.resolve", "shell:path.basename", "shell:path.dirname", "shell:path.extname",
      "shell:path.normalize", "shell:path.is_absolute", "shell:window.start_dragging",
      "shell:window.request_attention",
      // The page reports its first paint; start-up measurements read it from the log.
      "shell:page.painted"};
  for (const char* op : {"load", "get", "set", "has", "delete", "clear", "reset", "keys", "values", "entries",
                         "length", "reload", "save"}) {
    ops.insert(std::string("shell:store.") + op);
  }
#ifdef TARVEL_AUTOMATION
  // Test builds let the end-to-end tests look at and move the window.
  for (const char* op : {"shell:window.show", "shell:window.hide", "shell:window.close", "shell:window.set_focus",
                         "shell:window.is_visible", "shell:window.size", "shell:window.set_size", "shell:window.screenshot",
                         "shell:deep_link.get_current"}) {
    ops.insert(op);
  }
#endif
  return ops;
}

shell::Config build_config() {
  shell::Config c;
  c.product_name = kProductName;
  c.version = TARVEL_VERSION;
  c.identifier = kIdentifier;
  c.notification_activator = kNotificationActivator;
  c.window.label = kMainWindow;
  c.window.title = "Tarvel";
  c.window.width = 1280;
  c.window.height = 800;
  c.window.min_width = 640;
  c.window.min_height = 480;
  c.window.centred = true;
  c.window.visible = true;
  c.window.resizable = true;
  c.window.decorations = true;
  c.window.skip_taskbar = true;
  c.window.file_drop = true;
  c.content_security_policy = kContentSecurityPolicy;
  c.assets = page_assets;
  c.link_schemes = {kLinkScheme};
  // A link to a place opens it even when it came before the page listens. Sign-in hand-off links
  // are not kept: one that finds no sign-in waiting for it can never complete one. A click or an
  // answer on a notification that started the program (Windows' activator) is kept too.
  c.held_events = {kOpenLinkEvent, notify::kOpenEvent, notify::kActionEvent, notify::kReplyEvent};
  c.allowed_operations = page_operations();
#ifdef TARVEL_AUTOMATION
  // The Windows journey under Wine, which has no WebView2 runtime, drives the program this way.
  if (const char* windowless = std::getenv("TARVEL_WINDOWLESS")) c.windowless = std::string_view(windowless) == "1";
#endif
  return c;
}

}  // namespace tarvel
