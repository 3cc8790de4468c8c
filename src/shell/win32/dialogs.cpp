#include "shell/win32/dialogs.h"

#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <filesystem>

#include "os/win32/wide.h"
#include "shell/log.h"
#include "shell/main_thread.h"
#include "shell/operations.h"

namespace shell::dialogs {
namespace {

using tarvel::os::win32::narrow;
using tarvel::os::win32::widen;

// An item's file-system path, or empty.
std::string path_of(IShellItem* item) {
  PWSTR path = nullptr;
  std::string out;
  if (SUCCEEDED(item->GetDisplayName(SIGDN_FILESYSPATH, &path)) && path) out = narrow(path);
  CoTaskMemFree(path);
  return out;
}

// The folder the dialog opens in, when `path` names one.
void start_in(IFileDialog* dialog, const std::string& folder) {
  if (folder.empty()) return;
  IShellItem* item = nullptr;
  if (SUCCEEDED(SHCreateItemFromParsingName(widen(folder).c_str(), nullptr, IID_IShellItem,
                                            reinterpret_cast<void**>(&item)))) {
    dialog->SetFolder(item);
    item->Release();
  }
}

// Where the dialog starts: in `start` when it is a folder, else in its folder with its name
// filled in.
void start_at(IFileDialog* dialog, const std::string& start) {
  if (start.empty()) return;
  std::error_code ec;
  if (std::filesystem::is_directory(widen(start), ec)) {
    start_in(dialog, start);
    return;
  }
  const std::filesystem::path p = widen(start);
  if (p.has_parent_path()) start_in(dialog, narrow(p.parent_path().wstring()));
  dialog->SetFileName(p.filename().wstring().c_str());
}

Json show_open(HWND parent, const Json& args) {
  IFileOpenDialog* dialog = nullptr;
  if (FAILED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileOpenDialog,
                              reinterpret_cast<void**>(&dialog)))) {
    log::warn("shell::dialog", "the open dialog could not be made");
    return nullptr;
  }
  const bool multiple = flag_arg(args, "multiple");
  FILEOPENDIALOGOPTIONS options = 0;
  dialog->GetOptions(&options);
  options |= FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST;
  if (flag_arg(args, "directory")) options |= FOS_PICKFOLDERS;
  else options |= FOS_FILEMUSTEXIST;
  if (multiple) options |= FOS_ALLOWMULTISELECT;
  dialog->SetOptions(options);
  dialog->SetTitle(widen(string_arg(args, "title", "Open")).c_str());
  start_at(dialog, string_arg(args, "defaultPath"));
  Json result = nullptr;
  if (SUCCEEDED(dialog->Show(parent))) {
    IShellItemArray* items = nullptr;
    if (multiple && SUCCEEDED(dialog->GetResults(&items))) {
      result = Json::array();
      DWORD count = 0;
      items->GetCount(&count);
      for (DWORD i = 0; i < count; ++i) {
        IShellItem* item = nullptr;
        if (SUCCEEDED(items->GetItemAt(i, &item))) {
          if (auto path = path_of(item); !path.empty()) result.push_back(path);
          item->Release();
        }
      }
      items->Release();
    } else if (IShellItem* item = nullptr; SUCCEEDED(dialog->GetResult(&item))) {
      if (auto path = path_of(item); !path.empty()) result = path;
      item->Release();
    }
  }
  dialog->Release();
  return result;
}

Json show_save(HWND parent, const Json& args) {
  IFileSaveDialog* dialog = nullptr;
  if (FAILED(CoCreateInstance(CLSID_FileSaveDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileSaveDialog,
                              reinterpret_cast<void**>(&dialog)))) {
    log::warn("shell::dialog", "the save dialog could not be made");
    return nullptr;
  }
  FILEOPENDIALOGOPTIONS options = 0;
  dialog->GetOptions(&options);
  dialog->SetOptions(options | FOS_FORCEFILESYSTEM | FOS_OVERWRITEPROMPT | FOS_PATHMUSTEXIST);
  dialog->SetTitle(widen(string_arg(args, "title", "Save")).c_str());
  start_at(dialog, string_arg(args, "defaultPath"));
  Json result = nullptr;
  if (SUCCEEDED(dialog->Show(parent))) {
    IShellItem* item = nullptr;
    if (SUCCEEDED(dialog->GetResult(&item))) {
      if (auto path = path_of(item); !path.empty()) result = path;
      item->Release();
    }
  }
  dialog->Release();
  return result;
}

// Runs `show` from the main loop (a modal loop inside a web view's event handler would run the
// web view's events inside it) and hands its answer on.
void later(std::function<Json()> show, Done done) {
  post_to_main([show = std::move(show), done = std::move(done)] {
    Json result = nullptr;
    try {
      result = show();
    } catch (const std::exception& e) {
      log::error("shell::dialog", "dialog failed: {}", e.what());
    }
    done(std::move(result));
  });
}

}  // namespace

void message(HWND parent, const Json& args, Done done) {
  const std::string kind = string_arg(args, "kind", "info");
  const UINT icon = kind == "error" ? MB_ICONERROR : kind == "warning" ? MB_ICONWARNING : MB_ICONINFORMATION;
  later(
      [parent, icon, body = widen(string_arg(args, "message")), title = widen(string_arg(args, "title"))] {
        MessageBoxW(parent, body.c_str(), title.empty() ? nullptr : title.c_str(), MB_OK | icon);
        return Json(nullptr);
      },
      std::move(done));
}

void open(HWND parent, const Json& args, Done done) {
  later([parent, args] { return show_open(parent, args); }, std::move(done));
}

void save(HWND parent, const Json& args, Done done) {
  later([parent, args] { return show_save(parent, args); }, std::move(done));
}

}  // namespace shell::dialogs
