#pragma once
// Windows speaks UTF-16; the program speaks UTF-8. Conversions at the boundary, and the system's
// own text for an error code.
#include <string>
#include <string_view>

namespace tarvel::os::win32 {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// The system's message for a GetLastError() code, without its trailing line break.
std::string system_error_text(unsigned long code);
// The message for the calling thread's last error.
std::string last_error_text();

}  // namespace tarvel::os::win32
