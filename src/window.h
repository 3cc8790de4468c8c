#pragma once
// The program's operations on its main window, for the tray, the commands and the notifications:
// safe from any thread, never failing towards the caller.
namespace shell {
class App;
}

namespace tarvel {

// Visible, then focused; nothing when the window is missing.
void show_main_window(shell::App& app);
void hide_main_window(shell::App& app);
// Ends the event loop with `code`; the exit handler then stops the runner.
void exit_program(shell::App& app, int code);

}  // namespace tarvel
