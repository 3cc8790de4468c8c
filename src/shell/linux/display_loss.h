#pragma once
// When the connection to the X display is lost (the X server ends, an SSH session with X
// forwarding drops), GDK ends the process with exit(1) from inside its event handling: the
// program's own exit handler never runs. This replaces that ending with one that logs why, runs
// `last_words` (on the main thread, where the loss is noticed) and then ends with status 1.
// Nothing to do on Wayland, which GDK ends without a hook; the runner's keeper covers every
// ending there (its lifeline).
#include <functional>

namespace shell {

// Call after GTK has opened the display.
void on_display_lost(std::function<void()> last_words);

}  // namespace shell
