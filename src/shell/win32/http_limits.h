#pragma once
// The time limits of the page's HTTP client on Windows. They are the Linux client's: 30 seconds to
// reach the server (name lookup, connection and TLS), and no limit on how long a response may be
// silent, since the page bounds every request itself (a deadline, or an idle limit for answers
// that may think for minutes before their first byte). WinHTTP's own defaults would end a
// silent response after 30 seconds.
#include <chrono>

namespace shell::win32_http {

struct Limits {
  std::chrono::milliseconds connect{30'000};
  std::chrono::milliseconds idle{0};  // 0: none; else the longest silence waiting for the head or body
};

// The limits of the clients made from now on (process-wide; the tests shorten them).
void set_limits(Limits limits);
Limits limits();

}  // namespace shell::win32_http
