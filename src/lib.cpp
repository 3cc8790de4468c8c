#include "lib.h"

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "commands/commands.h"
#include "commands/update_commands.h"
#include "config.h"
#include "links.h"
#include "notify.h"
#include "os/thread.h"
#include "settings.h"
#include "shell/deep_links.h"
#include "shell/log.h"
#include "shell/shell.h"
#include "sidecar.h"
#include "tray.h"
#include "window.h"

namespace tarvel {
namespace {

constexpr const char* kTarget = "tarvel_desktop_lib";

[[noreturn]] void fatal(const std::string& message, int code = 1) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::exit(code);
}

// The configuration record is built on a short-lived thread with a generous stack, as the
// window shell's configuration loading may recurse deeply; the main thread waits for it.
shell::Config materialise_config() {
  std::optional<shell::Config> config;
  const bool ran = os::run_with_stack(8u << 20, [&config] {
    try {
      config = build_config();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "building the configuration failed: %s\n", e.what());
      std::fflush(stderr);
      std::_Exit(101);
    }
  });
  if (!ran) fatal("unable to create thread with 8MiB stack");
  return std::move(*config);
}

std::expected<void, std::string> setup(shell::App& app) {
  // 1. The tray icon with its menu; only this step can fail the set-up.
  if (auto created = tray::create(app); !created) return std::unexpected(created.error());

  // 2. The notification manager; failures are logged and notifications stay off.
  notify::notifier().init(app);

  // 3. Closing the window only hides it.
  if (app.has_window(kMainWindow)) {
    app.on_close_requested(kMainWindow, [&app] {
      hide_main_window(app);
      return true;
    });
  }

  // 4. Claim the link scheme for this user; a failure only means links will not reach us.
  if (auto entry = app.deep_links().register_schemes(shell::launch_path()); !entry) {
    shell::log::debug(kTarget, "link scheme registration failed: {}", entry.error());
  }

  // 5. Links opened while we run.
  app.deep_links().on_links_opened([&app](const std::vector<std::string>& urls) { handle_links(app, urls); });
  return {};
}

}  // namespace

int run(int argc, char** argv) {
  shell::prepare_process(argc, argv);
  shell::log::init(kDefaultLogFilter, kLogFilterEnv, kLogStyleEnv);
  shell::log::info(kTarget, "tarvel desktop starting");

  shell::Builder builder;
  builder.single_instance([](shell::App& app, const std::vector<std::string>& args, const std::string&) {
    on_second_instance(app, args);
  });
  Supervisor::Options supervision;
  supervision.settings = settings::load;
  supervision.places = git::places;
  builder.manage(std::make_shared<Supervisor>(std::move(supervision)));
  builder.setup(setup);
  register_commands(builder);

  auto app = builder.build(materialise_config());
  if (!app) {
    if (app.error().starts_with("Failed to setup app: ")) fatal(app.error());
    fatal("error while building tarvel application: " + app.error());
  }

  // The application object lives until the process ends: worker tasks still running at exit may
  // hold it, so it is never destroyed under them.
  shell::App* running = app->release();
  const int code = running->run([](shell::App& a) {
    // The runner's tree goes first (and no update call can start it again), then the runner's
    // and the update calls' threads are ended, all before main() returns and the statics go.
    if (auto supervisor = a.state<Supervisor>()) supervisor->shutdown();
    if (auto updates = a.state<UpdateCalls>()) updates->finish();
  });
  shell::log::info(kTarget, "tarvel desktop stopped");
  return code;
}

}  // namespace tarvel
