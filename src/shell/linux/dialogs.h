#pragma once
// Message, open and save dialogs, shown without blocking the main loop. Main thread only.
#include <gtk/gtk.h>

#include <functional>

#include "shell/commands.h"

namespace shell::dialogs {

using Done = std::function<void(Json)>;

// Arguments as in the shell operations: message, title, kind.
void message(GtkWindow* parent, const Json& args, Done done);
// title, directory, multiple, defaultPath → a path, an array of paths, or null.
void open(GtkWindow* parent, const Json& args, Done done);
// title, defaultPath → a path or null.
void save(GtkWindow* parent, const Json& args, Done done);

}  // namespace shell::dialogs
