#include "shell/win32/opener.h"

#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>

#include "os/win32/wide.h"
#include "shell/link_rules.h"

namespace shell {
namespace {

using tarvel::os::win32::last_error_text;
using tarvel::os::win32::narrow;
using tarvel::os::win32::widen;

// Kinds of file that Windows runs, installs, mounts or follows when they are opened. PATHEXT
// (read at the time of asking) adds what this machine runs as a command.
const std::set<std::string> kRunnable = {
    ".com", ".exe", ".bat", ".cmd", ".vbs", ".vbe", ".js", ".jse", ".wsf", ".wsh", ".ws", ".vb",
    ".msc", ".msi", ".msp", ".mst", ".scr", ".pif", ".cpl", ".hta", ".ps1", ".psm1", ".psd1", ".lnk",
    ".url", ".reg", ".jar", ".application", ".appref-ms", ".gadget", ".inf", ".scf", ".chm",
    ".settingcontent-ms", ".library-ms", ".search-ms", ".searchconnector-ms", ".diagcab", ".appx",
    ".appxbundle", ".msix", ".msixbundle", ".xbap", ".iso", ".img", ".vhd", ".vhdx", ".sys", ".dll",
    ".ocx", ".drv", ".cab"};

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

bool runs_when_opened(const std::string& path) {
  const auto slash = path.find_last_of("\\/");
  const std::string name = lower(path.substr(slash == std::string::npos ? 0 : slash + 1));
  const auto dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  const std::string extension = name.substr(dot);
  if (kRunnable.contains(extension)) return true;
  wchar_t pathext[1024] = L"";
  const DWORD n = GetEnvironmentVariableW(L"PATHEXT", pathext, 1024);
  std::string listed = n > 0 && n < 1024 ? lower(narrow(pathext)) : std::string();
  size_t start = 0;
  while (start <= listed.size()) {
    const size_t end = std::min(listed.find(';', start), listed.size());
    if (listed.substr(start, end - start) == extension) return true;
    start = end + 1;
  }
  return false;
}

bool drive_absolute(std::string_view path) {
  return path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
         (path[2] == '\\' || path[2] == '/');
}

// The path a file or folder resolves to, links followed; none when it cannot be opened.
std::optional<std::wstring> final_path(const std::wstring& path) {
  HANDLE handle = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  std::wstring out(MAX_PATH, L'\0');
  DWORD n = GetFinalPathNameByHandleW(handle, out.data(), static_cast<DWORD>(out.size()), FILE_NAME_NORMALIZED);
  if (n >= out.size()) {
    out.resize(n + 1);
    n = GetFinalPathNameByHandleW(handle, out.data(), static_cast<DWORD>(out.size()), FILE_NAME_NORMALIZED);
  }
  CloseHandle(handle);
  if (n == 0 || n >= out.size()) return std::nullopt;
  out.resize(n);
  return out;
}

}  // namespace

std::expected<std::string, std::string> openable_target(std::string_view target) {
  const std::string refused = "opening this is not allowed: " + std::string(target);
  if (!drive_absolute(target)) {
    // Not a path of a local drive: a link, or refused (relative, drive-relative, \\host\…, \\?\…).
    if (target.starts_with("\\") || target.starts_with("/") || (target.size() >= 2 && target[1] == ':')) {
      return std::unexpected(refused);
    }
    return openable_link(target);
  }
  // A colon past the drive names an alternate stream of the file.
  if (target.find(':', 2) != std::string_view::npos) return std::unexpected(refused);
  const std::wstring given = widen(target);
  const DWORD attributes = GetFileAttributesW(given.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return std::unexpected("no such file or folder: " + std::string(target));
  // What a link leads to is what would be opened, so that is what is judged and handed over.
  const auto resolved = final_path(given);
  if (!resolved) return std::unexpected(refused);
  std::wstring path = *resolved;
  if (path.starts_with(L"\\\\?\\UNC\\")) return std::unexpected(refused);  // a link onto a network share
  if (path.starts_with(L"\\\\?\\")) path.erase(0, 4);
  const std::string out = narrow(path);
  if (!drive_absolute(out)) return std::unexpected(refused);
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && runs_when_opened(out)) return std::unexpected(refused);
  return out;
}

std::expected<void, std::string> open_with_system(std::string_view target) {
  auto openable = openable_target(target);
  if (!openable) return std::unexpected(openable.error());
  const std::wstring file = widen(*openable);
  SHELLEXECUTEINFOW run{sizeof run};
  run.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  run.lpVerb = L"open";
  run.lpFile = file.c_str();
  run.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExW(&run)) return std::unexpected("it could not be opened: " + last_error_text());
  return {};
}

}  // namespace shell
