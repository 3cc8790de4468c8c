// The logger's terminal and clock on POSIX systems.
#include <unistd.h>

#include "shell/log_platform.h"

namespace shell::log::platform {

bool colour_by_default() { return isatty(STDERR_FILENO) != 0; }

std::tm utc(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  return tm;
}

}  // namespace shell::log::platform
