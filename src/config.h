#pragma once
// Everything fixed when the program is built: identity, the window, the page and its policy,
// the link scheme, the updater settings and what the page may ask of the shell.
#include <set>
#include <span>
#include <string>

#include "shell/shell.h"
#include "shell/update/updater.h"

namespace tarvel {

extern const std::span<const shell::EmbeddedAsset> page_assets;

inline constexpr const char* kProductName = "Tarvel";
inline constexpr const char* kIdentifier = "com.brindlex.tarvel";
inline constexpr const char* kLinkScheme = "tarvel";
// The toast activator class (COM local server) the installer and the Start-menu shortcut name.
inline constexpr const char* kNotificationActivator = "{4CF6D0A2-00C3-48E1-B2E2-2B6462234335}";
inline constexpr const char* kMainWindow = "main";
inline constexpr const char* kPackageDescription =
    "Tarvel desktop — tray app that supervises the Tarvel runner and streams live job execution";
inline constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data:; connect-src 'self' ipc: http://ipc.localhost https: "
    "http://localhost:3030 http://127.0.0.1:3030; style-src 'self' 'unsafe-inline'; script-src 'self'";

const char* version();
// The server's base address built into this program (development builds: the local simulator).
const char* default_server_url();
// "<server>/updates/latest.json".
std::string update_endpoint();
// The updater's settings: the endpoint, the update-signing public key, this version and program.
// Test builds take the endpoint and key from TARVEL_UPDATE_ENDPOINT and TARVEL_UPDATE_PUBKEY
// when those are set.
shell::update::Settings updater_settings();
// Where development builds find what ships beside a release (the stand-in runner of the
// simulator, tools/sim); empty in release builds.
const char* build_source_dir();

// The shell operations the page may call.
std::set<std::string> page_operations();

// The record handed to the window shell at start-up.
shell::Config build_config();

}  // namespace tarvel
