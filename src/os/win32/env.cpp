// Windows backend of the environment reads in os/env.h.
#include <windows.h>

#include <cwctype>

#include "os/env.h"
#include "os/win32/wide.h"

namespace tarvel::os {

Env current_env() {
  Env env;
  wchar_t* block = GetEnvironmentStringsW();
  if (!block) return env;
  for (const wchar_t* entry = block; *entry; entry += wcslen(entry) + 1) {
    const std::string text = win32::narrow(entry);
    const size_t eq = text.find('=');
    // Names starting with "=" are the shell's per-drive folders, not variables.
    if (eq == std::string::npos || eq == 0) continue;
    // Windows names are case-insensitive ("Path" is PATH): one spelling, so a look-up by the
    // documented name finds them.
    std::string name = text.substr(0, eq);
    for (char& c : name) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    env.emplace(std::move(name), text.substr(eq + 1));
  }
  FreeEnvironmentStringsW(block);
  return env;
}

std::string current_folder() {
  const DWORD n = GetCurrentDirectoryW(0, nullptr);
  if (n == 0) return {};
  std::wstring buffer(n, L'\0');
  const DWORD written = GetCurrentDirectoryW(n, buffer.data());
  if (written == 0 || written >= n) return {};
  buffer.resize(written);
  return win32::narrow(buffer);
}

}  // namespace tarvel::os
