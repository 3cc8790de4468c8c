#include "commands/commands.h"

namespace tarvel {

void register_commands(shell::Builder& b) {
  register_window_commands(b);
  register_runner_commands(b);
  register_autostart_commands(b);
  register_tray_commands(b);
  register_notify_commands(b);
  register_enrollment_commands(b);
  register_relay_commands(b);
  register_update_commands(b);
#ifdef TARVEL_AUTOMATION
  register_test_commands(b);
#endif
}

}  // namespace tarvel
