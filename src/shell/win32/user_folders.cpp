// The user's folders on Windows: the known folders of the shell (SHGetKnownFolderPath).
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <cstdlib>

#include "os/win32/wide.h"
#include "shell/paths.h"

namespace shell {
namespace {

using tarvel::os::win32::narrow;

// The folder, created when it is missing (a new profile may not have it yet); none when the
// system cannot name it.
std::optional<std::string> known_folder(REFKNOWNFOLDERID id) {
  PWSTR path = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(id, KF_FLAG_CREATE, nullptr, &path);
  std::optional<std::string> folder;
  if (SUCCEEDED(hr) && path) folder = narrow(path);
  CoTaskMemFree(path);  // also after a failure, which may still have allocated
  return folder;
}

std::string environment(const wchar_t* name) {
  const wchar_t* value = _wgetenv(name);
  return value ? narrow(value) : std::string();
}

std::string temp_folder() {
  wchar_t buffer[MAX_PATH + 2];
  const DWORD n = GetTempPathW(static_cast<DWORD>(std::size(buffer)), buffer);
  std::wstring path(buffer, n > 0 && n < std::size(buffer) ? n : 0);
  // Without the trailing separator, as every other folder here is named.
  while (path.size() > 3 && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
  return narrow(path);
}

}  // namespace

std::string user_data_dir() {
  if (auto folder = known_folder(FOLDERID_RoamingAppData)) return *folder;
  // The same folder as the profile names it, should the shell not answer (a broken profile).
  if (auto appdata = environment(L"APPDATA"); !appdata.empty()) return appdata;
  return environment(L"USERPROFILE") + "\\AppData\\Roaming";
}

std::optional<std::string> user_folder(std::string_view kind) {
  if (kind == "data" || kind == "config") return user_data_dir();
  if (kind == "temp") return temp_folder();
  const KNOWNFOLDERID* id = nullptr;
  if (kind == "home") id = &FOLDERID_Profile;
  else if (kind == "cache") id = &FOLDERID_LocalAppData;
  else if (kind == "document") id = &FOLDERID_Documents;
  else if (kind == "download") id = &FOLDERID_Downloads;
  else if (kind == "desktop") id = &FOLDERID_Desktop;
  if (!id) return std::nullopt;
  if (auto folder = known_folder(*id)) return folder;
  return environment(L"USERPROFILE");  // the home folder stands in, as Linux falls back to home
}

}  // namespace shell
