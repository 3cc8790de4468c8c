#pragma once
// A failed WinHTTP call as the text the page shows, phrased as the Linux client phrases the same
// failure where there is one.
#include <chrono>
#include <string>

#include "shell/win32/http_limits.h"

namespace shell::win32_http {

// Where the transfer was when the call failed: reaching the server (name, connection, TLS,
// sending the request) or waiting for its answer.
enum class Phase { Connect, Receive };

struct Failure {
  unsigned long code = 0;  // GetLastError() after the call
  Phase phase = Phase::Connect;
  std::string host;
  int port = 0;
  std::chrono::milliseconds elapsed{0};  // since this hop began, as libcurl counts for its texts
};

// Windows reports a time limit as ERROR_WINHTTP_TIMEOUT; Wine as the socket's WSAETIMEDOUT.
bool is_timeout(unsigned long code);

std::string error_text(const Failure& failure, const Limits& limits);

}  // namespace shell::win32_http
