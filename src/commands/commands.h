#pragma once
namespace shell {
class Builder;
}

namespace tarvel {

// Registers every command the page may call: the whole table, one area per file.
void register_commands(shell::Builder& builder);

void register_window_commands(shell::Builder& builder);     // window_commands.cpp
void register_runner_commands(shell::Builder& builder);     // runner_commands.cpp
void register_autostart_commands(shell::Builder& builder);  // autostart_commands.cpp
void register_tray_commands(shell::Builder& builder);       // tray_commands.cpp
void register_notify_commands(shell::Builder& builder);     // notify_commands.cpp
void register_enrollment_commands(shell::Builder& builder); // enrollment_commands.cpp
void register_relay_commands(shell::Builder& builder);      // relay_commands.cpp
void register_update_commands(shell::Builder& builder);     // update_commands.cpp

#ifdef TARVEL_AUTOMATION
// Commands that exist only in test builds, for the end-to-end tests.
void register_test_commands(shell::Builder& builder);
#endif

}  // namespace tarvel
