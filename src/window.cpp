/*
 * Thin forwards to shell::App that fix which window is meant and keep no state.
 */
#include "window.h"

#include "config.h"
#include "shell/shell.h"

namespace tarvel {

void show_main_window(shell::App& app) { app.show_window(kMainWindow); }
void hide_main_window(shell::App& app) { app.hide_window(kMainWindow); }
void exit_program(shell::App& app, int code) { app.exit(code); }

}  // namespace tarvel
