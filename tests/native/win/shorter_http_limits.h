#pragma once
// WinHTTP's connect and idle limits made shorter for the tests that wait them out.
#include "shell/win32/http_limits.h"

namespace testsupport::http_calls {

// Shorter limits for the clients made while it lives.
struct Limits {
  explicit Limits(shell::win32_http::Limits shorter) : saved(shell::win32_http::limits()) {
    shell::win32_http::set_limits(shorter);
  }
  ~Limits() { shell::win32_http::set_limits(saved); }
  shell::win32_http::Limits saved;
};

}  // namespace testsupport::http_calls
