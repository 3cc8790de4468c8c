#pragma once
// Message and file dialogs for the page, modal to the window: a message box, and the common item
// dialogs (IFileOpenDialog, IFileSaveDialog). Each runs from the main loop, never inside a web
// view's event, and answers once it is dismissed.
#include <windows.h>

#include <functional>

#include "shell/commands.h"

namespace shell::dialogs {

using Done = std::function<void(Json result)>;

// `message`, `title?`, `kind?` ("info", "warning", "error"); answers null.
void message(HWND parent, const Json& args, Done done);
// `title?`, `directory?`, `multiple?`, `defaultPath?`; answers a path, an array of paths, or null.
void open(HWND parent, const Json& args, Done done);
// `title?`, `defaultPath?`; answers a path or null.
void save(HWND parent, const Json& args, Done done);

}  // namespace shell::dialogs
