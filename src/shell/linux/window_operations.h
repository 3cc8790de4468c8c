#pragma once
// The GTK window's operations, its dialogs and the desktop's opener, for the page.
#include <gtk/gtk.h>

#include <functional>

#include "shell/commands.h"

namespace shell {

void add_window_operations(CommandTable& table, std::function<GtkWindow*()> window);

}  // namespace shell
