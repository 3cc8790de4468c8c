// Installing updates on Windows. The per-user installer registers the installation under its
// uninstall entry; only the program in that entry's folder updates itself. An update is the
// installer of the new version: written under %TEMP% (it runs after this program has ended, and
// nothing of the installation may be in use then), started silently on the installation folder,
// and left to replace the program and start the new version.
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <cctype>

#include "os/win32/wide.h"
#include "shell/log.h"
#include "shell/paths.h"
#include "shell/update/install.h"
#include "shell/win32/registry.h"

namespace shell::update {
namespace {

using tarvel::os::win32::last_error_text;
using tarvel::os::win32::narrow;
using tarvel::os::win32::system_error_text;
using tarvel::os::win32::widen;

constexpr const char* kUninstallKeys = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

// The uninstall entry is named after the program file as the installer spells it: its
// hyphen-separated words capitalised and joined ("tarvel-desktop.exe": "TarvelDesktop").
std::string uninstall_entry(const std::string& program) {
  std::string stem = program.substr(0, program.rfind('.'));
  std::string name;
  bool word_start = true;
  for (char c : stem) {
    if (c == '-') {
      word_start = true;
      continue;
    }
    name += word_start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    word_start = false;
  }
  return name;
}

// `path` as the system resolves it: absolute, links and short names followed where it exists,
// without a trailing separator.
std::wstring resolved(const std::wstring& path) {
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0) return path;
    if (n < full.size()) {
      full.resize(n);
      break;
    }
    full.resize(n);
  }
  HANDLE folder = CreateFileW(full.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (folder != INVALID_HANDLE_VALUE) {
    std::wstring final(MAX_PATH, L'\0');
    DWORD n = GetFinalPathNameByHandleW(folder, final.data(), static_cast<DWORD>(final.size()), FILE_NAME_NORMALIZED);
    if (n >= final.size()) {
      final.resize(n);
      n = GetFinalPathNameByHandleW(folder, final.data(), static_cast<DWORD>(final.size()), FILE_NAME_NORMALIZED);
    }
    CloseHandle(folder);
    if (n > 0 && n < final.size()) {
      final.resize(n);
      if (final.starts_with(L"\\\\?\\UNC\\")) {
        full = L"\\" + final.substr(7);
      } else if (final.starts_with(L"\\\\?\\")) {
        full = final.substr(4);
      } else {
        full = final;
      }
    }
  }
  while (full.size() > 3 && (full.back() == L'\\' || full.back() == L'/')) full.pop_back();
  return full;
}

bool same_path(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

}  // namespace

Target running_target() {
  return Target{"windows", build_arch(), "nsis"};
}

std::expected<Installation, std::string> find_installation(const std::string& executable) {
  const std::wstring program = resolved(widen(executable));
  const auto separator = program.find_last_of(L"\\/");
  if (separator == std::wstring::npos) return std::unexpected("cannot find the running program " + executable);
  const std::string folder = narrow(program.substr(0, separator));
  const std::string name = narrow(program.substr(separator + 1));
  const auto registered = registry::get_string(kUninstallKeys + uninstall_entry(name), "InstallLocation");
  if (!registered) return std::unexpected("cannot read the installer's uninstall entry: " + registered.error());
  constexpr const char* kNotInstalled = "this copy was not installed by the installer and cannot update itself";
  if (!*registered || (*registered)->empty()) {
    return std::unexpected(std::string(kNotInstalled) + " (no installation is registered); update it the way it was installed");
  }
  if (!same_path(resolved(widen(**registered)), widen(folder))) {
    return std::unexpected(std::string(kNotInstalled) + " (" + folder + " is not the installation folder " +
                           **registered + "); update it the way it was installed");
  }
  return Installation{folder, folder, name};
}

std::string staging_prefix(const Installation& installation) {
  const std::string stem = installation.program.substr(0, installation.program.rfind('.'));
  return user_folder("temp").value_or(".") + "\\" + stem + "-update-";
}

std::expected<std::string, std::string> install_download(const Installation& installation, const std::string& download,
                                                         const std::string& version, const std::string& product,
                                                         const std::string& staging,
                                                         const std::function<void()>& before_exit) {
  const std::wstring installer = widen(staging + "\\" + product + "-" + version + "-" + build_arch() + "-setup.exe");
  if (!MoveFileExW(widen(download).c_str(), installer.c_str(), 0)) {
    return std::unexpected("cannot name the installer " + narrow(installer) + ": " + last_error_text());
  }
  if (before_exit) before_exit();

  // NSIS reads /D= last and unquoted, spaces and all; /update has it start the program when done.
  const std::wstring parameters = L"/S /update /D=" + widen(installation.folder);
  const std::wstring folder = widen(staging);
  SHELLEXECUTEINFOW run{sizeof run};
  run.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI | SEE_MASK_NOCLOSEPROCESS;
  run.lpVerb = L"open";
  run.lpFile = installer.c_str();
  run.lpParameters = parameters.c_str();
  run.lpDirectory = folder.c_str();
  run.nShow = SW_SHOWNORMAL;
  // The shell may hand the start to a COM extension: this worker thread gets COM for the call.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  const bool started = ShellExecuteExW(&run);
  const DWORD error = GetLastError();
  if (SUCCEEDED(com)) CoUninitialize();
  if (!started) return std::unexpected("cannot start the installer " + narrow(installer) + ": " + system_error_text(error));
  if (run.hProcess) {
    log::debug("shell::updater", "started the installer {} (pid {})", narrow(installer), GetProcessId(run.hProcess));
    CloseHandle(run.hProcess);
  }
  return std::string();
}

}  // namespace shell::update
