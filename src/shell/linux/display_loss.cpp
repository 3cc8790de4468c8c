#include "shell/linux/display_loss.h"

#include <cstdlib>

// Before Xlib, whose macros (Always, None, …) would otherwise rename what it declares.
#include "shell/log.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace shell {
namespace {

std::function<void()>& last_words() {
  static std::function<void()> handler;
  return handler;
}

// Xlib ends the process itself if this returns, so it never does.
int on_io_error(Display*) {
  try {
    log::warn("shell", "the connection to the display was lost: quitting");
    if (auto& words = last_words()) words();
  } catch (...) {
    // Ending matters more.
  }
  std::_Exit(1);
}

}  // namespace

void on_display_lost(std::function<void()> handler) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return;
  last_words() = std::move(handler);
  XSetIOErrorHandler(on_io_error);
}

}  // namespace shell
