#include "config.h"

#include "config_values.h"

namespace tarvel {

const char* version() { return TARVEL_VERSION; }
const char* default_server_url() { return TARVEL_DEFAULT_SERVER_URL; }
std::string update_endpoint() { return std::string(TARVEL_DEFAULT_SERVER_URL) + "/updates/latest.json"; }
const char* build_source_dir() { return TARVEL_SOURCE_DIR_IN_BUILD ? TARVEL_SOURCE_DIR : ""; }

shell::Config build_config() {
  shell::Config c;
  c.product_name = kProductName;
  c.version = TARVEL_VERSION;
  c.identifier = kIdentifier;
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
  c.allowed_operations = {
      "shell:app.version",        "shell:app.name",      "shell:app.identifier", "shell:window.show",
      "shell:window.hide",        "shell:window.close",  "shell:window.set_focus", "shell:window.is_visible",
      "shell:window.size",        "shell:window.set_size", "shell:deep_link.get_current",
      // The page reports its first paint; start-up measurements read it from the log.
      "shell:page.painted",
  };
  return c;
}

}  // namespace tarvel
