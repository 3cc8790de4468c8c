#pragma once
// The user's folders as the system names them (SHGetKnownFolderPath), in UTF-8.
#include <windows.h>
#include <shlobj.h>
#include <string>

namespace shell::win32 {

// %APPDATA% (roaming): where an application keeps the user's settings.
std::string user_data_folder();
// %LOCALAPPDATA%: what belongs to this machine only (caches, the web view's profile).
std::string local_data_folder();
// Any known folder; empty when the system has none.
std::string known_folder(const KNOWNFOLDERID& id);

}  // namespace shell::win32
