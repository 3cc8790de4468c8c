/*
 * Gives the process its application user model id, registers the command for its activator class,
 * and creates or completes the Start menu shortcut. claim_app_identity stores the identity first,
 * then runs these steps independently, so one failure does not keep the others from being tried.
 * The helpers return errors as text and claim_app_identity logs them. Registry entry and shortcut
 * are compared with what is wanted and written only on a difference. COM must already be
 * initialised on the calling thread, because ensure_shortcut creates a shell link object.
 */
#include "shell/win32/app_identity.h"

#include <windows.h>
#include <objbase.h>
#include <propkey.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <cstring>

#include <fmt/format.h>

#include "os/win32/wide.h"
#include "shell/log.h"
#include "shell/win32/com.h"
#include "shell/win32/registry.h"

namespace shell::win32 {
namespace {

using tarvel::os::win32::narrow;
using tarvel::os::win32::widen;

constexpr const char* kTarget = "shell::notifications";
// Not in mingw-w64's propkey.h.
constexpr PROPERTYKEY kToastActivatorKey = {
    {0x9F4C2855, 0x9F79, 0x4B39, {0xA8, 0xD0, 0xE1, 0xD4, 0x2D, 0xE1, 0xD5, 0xF3}}, 26};

// Has no lock, and app_identity() hands out a reference to it, so claim_app_identity must finish
// before other threads read it.
AppIdentity kept;

std::string failed(const char* what, HRESULT hr) {
  // The cast shows the code in its usual form, such as 0x80070005, where a signed HRESULT would
  // print as a negative number.
  return fmt::format("{} (0x{:08x})", what, static_cast<unsigned long>(hr));
}

// PropVariantClear releases a string or CLSID with the COM task allocator, so pointers stored in v
// must come from CoTaskMemAlloc.
struct Variant {
  PROPVARIANT v;
  Variant() { PropVariantInit(&v); }
  ~Variant() { PropVariantClear(&v); }
};

// The type tag is tested first because the value is a union: pwszVal means something only under
// VT_LPWSTR.
bool holds_text(const PROPVARIANT& v, const std::wstring& text) {
  return v.vt == VT_LPWSTR && v.pwszVal && text == v.pwszVal;
}

bool holds_clsid(const PROPVARIANT& v, const CLSID& id) { return v.vt == VT_CLSID && v.puuid && IsEqualCLSID(*v.puuid, id); }

}  // namespace

const AppIdentity& app_identity() { return kept; }

std::expected<std::filesystem::path, std::string> start_menu_shortcut(const std::string& name) {
  PWSTR folder = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(FOLDERID_Programs, KF_FLAG_CREATE, nullptr, &folder);
  if (FAILED(hr)) return std::unexpected(failed("the Start menu's folder is unknown", hr));
  std::filesystem::path path = std::filesystem::path(folder) / widen(name + ".lnk");
  CoTaskMemFree(folder);
  return path;
}

std::expected<void, std::string> ensure_shortcut(const std::filesystem::path& link, const std::filesystem::path& program,
                                                 const AppIdentity& identity) {
  CLSID activator{};
  const std::wstring activator_text = widen(identity.activator);
  // Parsed before any COM object is made, so a malformed id leaves the shortcut untouched.
  if (!identity.activator.empty() && FAILED(CLSIDFromString(activator_text.c_str(), &activator))) {
    return std::unexpected("the activator class id is malformed: " + identity.activator);
  }
  ComPtr<IShellLinkW> shortcut;
  HRESULT hr = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                reinterpret_cast<void**>(shortcut.put()));
  if (FAILED(hr)) return std::unexpected(failed("no shell link object", hr));
  ComPtr<IPersistFile> file;
  // The same link object is used through three interfaces: IShellLinkW for the target,
  // IPropertyStore for the two ids, IPersistFile for loading and saving.
  hr = shortcut->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(file.put()));
  if (FAILED(hr)) return std::unexpected(failed("the shell link cannot be saved", hr));
  const bool existed = std::filesystem::exists(link);
  bool changed = !existed;
  if (existed) {
    // Loading comes before the properties are read, so that the comparisons below see what the
    // file holds; read-write mode is asked for since it may be saved again.
    hr = file->Load(link.c_str(), STGM_READWRITE);
    if (FAILED(hr)) return std::unexpected(failed("the shortcut could not be read", hr));
  } else {
    shortcut->SetPath(program.c_str());
    shortcut->SetWorkingDirectory(program.parent_path().c_str());
  }
  ComPtr<IPropertyStore> properties;
  hr = shortcut->QueryInterface(IID_IPropertyStore, reinterpret_cast<void**>(properties.put()));
  if (FAILED(hr)) return std::unexpected(failed("the shortcut has no properties", hr));

  const std::wstring model_id = widen(identity.user_model_id);
  Variant id;
  // A value that cannot be read, is absent or has another type counts as different and is set
  // anew.
  if (FAILED(properties->GetValue(PKEY_AppUserModel_ID, &id.v)) || !holds_text(id.v, model_id)) {
    Variant value;
    // Includes the terminating zero: "com.example.app" has 15 characters, so 16 two-byte units, 32
    // bytes.
    const size_t bytes = (model_id.size() + 1) * sizeof(wchar_t);
    value.v.vt = VT_LPWSTR;
    value.v.pwszVal = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
    if (!value.v.pwszVal) return std::unexpected(std::string("out of memory"));
    memcpy(value.v.pwszVal, model_id.c_str(), bytes);
    hr = properties->SetValue(PKEY_AppUserModel_ID, value.v);
    if (FAILED(hr)) return std::unexpected(failed("the shortcut's application id could not be set", hr));
    changed = true;
  }
  if (!identity.activator.empty()) {
    Variant current;
    if (FAILED(properties->GetValue(kToastActivatorKey, &current.v)) || !holds_clsid(current.v, activator)) {
      Variant value;
      value.v.vt = VT_CLSID;
      value.v.puuid = static_cast<CLSID*>(CoTaskMemAlloc(sizeof(CLSID)));
      if (!value.v.puuid) return std::unexpected(std::string("out of memory"));
      *value.v.puuid = activator;
      hr = properties->SetValue(kToastActivatorKey, value.v);
      if (FAILED(hr)) return std::unexpected(failed("the shortcut's activator could not be set", hr));
      changed = true;
    }
  }
  // A shortcut that already carries both ids is not rewritten, so repeated starts leave the file
  // alone.
  if (!changed) return {};
  // Commit comes before Save: it puts the property changes into the link object, and Save then
  // writes that object to disk.
  hr = properties->Commit();
  if (FAILED(hr)) return std::unexpected(failed("the shortcut's properties could not be kept", hr));
  // The error can be ignored because a folder that is still missing makes Save fail, and that is
  // reported.
  std::error_code ignored;
  std::filesystem::create_directories(link.parent_path(), ignored);
  hr = file->Save(link.c_str(), TRUE);
  if (FAILED(hr)) return std::unexpected(failed("the shortcut could not be written", hr));
  return {};
}

std::expected<void, std::string> register_activator(const std::string& activator, const std::filesystem::path& program) {
  const std::string key = "Software\\Classes\\CLSID\\" + activator + "\\LocalServer32";
  // The quotes keep a program path with spaces together as one argument, apart from the switch
  // that follows.
  const std::string command = "\"" + narrow(program.wstring()) + "\" -ToastActivated";
  auto current = registry::get_string(key, "");
  // A failed read or a missing value does not match, so both fall through to the write, whose
  // result the caller gets.
  if (current && *current == command) return {};
  return registry::set_string(key, "", command);
}

void claim_app_identity(AppIdentity identity, const std::filesystem::path& program) {
  // The argument is moved from here, so the steps below read `kept`.
  kept = std::move(identity);
  if (const HRESULT hr = SetCurrentProcessExplicitAppUserModelID(widen(kept.user_model_id).c_str()); FAILED(hr)) {
    log::warn(kTarget, "{}", failed("the application's user model id could not be set", hr));
  }
  if (!kept.activator.empty()) {
    if (auto registered = register_activator(kept.activator, program); !registered) {
      log::warn(kTarget, "the notification activator could not be registered: {}", registered.error());
    }
  }
  auto link = start_menu_shortcut(kept.shortcut_name);
  if (link) {
    if (auto made = ensure_shortcut(*link, program, kept); !made) {
      log::warn(kTarget, "the Start menu shortcut {} could not be made: {}", narrow(link->wstring()), made.error());
    }
  } else {
    log::warn(kTarget, "the Start menu shortcut could not be made: {}", link.error());
  }
}

}  // namespace shell::win32
