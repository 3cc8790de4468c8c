// GLib's and GTK's messages, through the program's logger.
#include <glib.h>

#include <string>
#include <string_view>

#include "shell/log.h"
#include "shell/log_platform.h"

namespace shell::log::platform {
namespace {

// GTK and GLib log through this writer, under the targets "glib::<domain>".
GLogWriterOutput glib_writer(GLogLevelFlags flags, const GLogField* fields, gsize n, gpointer) {
  std::string domain = "default";
  std::string message;
  for (gsize i = 0; i < n; ++i) {
    const std::string_view key = fields[i].key;
    const auto* value = static_cast<const char*>(fields[i].value);
    if (!value) continue;
    const std::string_view text = fields[i].length < 0
                                      ? std::string_view(value)
                                      : std::string_view(value, static_cast<size_t>(fields[i].length));
    if (key == "GLIB_DOMAIN") domain = text;
    if (key == "MESSAGE") message = text;
  }
  Level level = Level::Debug;
  if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) level = Level::Error;
  else if (flags & G_LOG_LEVEL_WARNING) level = Level::Warn;
  else if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) level = Level::Info;
  const std::string target = "glib::" + domain;
  if (enabled(level, target)) write(level, target, message);
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

void route_toolkit_messages() { g_log_set_writer_func(glib_writer, nullptr, nullptr); }

}  // namespace shell::log::platform
