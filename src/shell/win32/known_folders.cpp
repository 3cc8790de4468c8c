#include "shell/win32/known_folders.h"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "os/win32/wide.h"

namespace shell::win32 {

std::string known_folder(const KNOWNFOLDERID& id) {
  PWSTR path = nullptr;
  std::string out;
  if (SUCCEEDED(SHGetKnownFolderPath(id, KF_FLAG_CREATE, nullptr, &path)) && path) out = tarvel::os::win32::narrow(path);
  CoTaskMemFree(path);
  return out;
}

std::string user_data_folder() { return known_folder(FOLDERID_RoamingAppData); }
std::string local_data_folder() { return known_folder(FOLDERID_LocalAppData); }

}  // namespace shell::win32
