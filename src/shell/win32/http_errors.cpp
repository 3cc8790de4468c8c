#include "shell/win32/http_errors.h"

#include <windows.h>
#include <winhttp.h>

#include <fmt/format.h>

#include "os/win32/wide.h"

namespace shell::win32_http {
namespace {

// WinHTTP's own texts live in winhttp.dll's message table, not the system's.
std::string winhttp_text(unsigned long code) {
  wchar_t* buffer = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                     FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&buffer), 0,
                                 nullptr);
  std::string text = n ? tarvel::os::win32::narrow(std::wstring_view(buffer, n)) : std::string();
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  return text.empty() ? fmt::format("WinHTTP error {}", code) : fmt::format("{} (WinHTTP error {})", text, code);
}

}  // namespace

bool is_timeout(unsigned long code) { return code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT; }

std::string error_text(const Failure& f, const Limits& limits) {
  if (is_timeout(f.code)) {
    if (f.phase == Phase::Connect) return fmt::format("Connection timed out after {} milliseconds", limits.connect.count());
    return fmt::format("Operation timed out: nothing received for {} milliseconds", limits.idle.count());
  }
  switch (f.code) {
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return fmt::format("Failed to connect to {} port {} after {} ms: Couldn't connect to server", f.host, f.port,
                         f.elapsed.count());
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return fmt::format("Could not resolve host: {}", f.host);
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return fmt::format("the connection to {} port {} was lost", f.host, f.port);
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "the server sent an invalid HTTP response";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return fmt::format("SSL connect error: no secure connection could be made with {}", f.host);
    case ERROR_WINHTTP_SECURE_FAILURE:
      return "SSL certificate problem: the server's certificate could not be verified";
    case ERROR_WINHTTP_SECURE_INVALID_CA:
      return "SSL certificate problem: unable to get local issuer certificate";
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
      return "SSL certificate problem: certificate has expired or is not yet valid";
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
      return fmt::format("SSL: no certificate subject name matches target host name '{}'", f.host);
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
      return "SSL certificate problem: certificate revoked";
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
      return "SSL certificate problem: the server's certificate is invalid";
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
      return "SSL: the server asks for a client certificate";
    default:
      return winhttp_text(f.code);
  }
}

}  // namespace shell::win32_http
