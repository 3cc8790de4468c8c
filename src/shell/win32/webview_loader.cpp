#include "shell/win32/webview_loader.h"

#include "os/win32/wide.h"
#include "shell/win32/com.h"

namespace shell::win32 {

using tarvel::os::win32::last_error_text;
using tarvel::os::win32::widen;

std::expected<WebView2Loader, std::string> WebView2Loader::load(const std::wstring& folder) {
  const std::wstring path = folder + L"\\WebView2Loader.dll";
  // By its full path, and its own dependencies from the system folder only: a DLL of the same
  // name in the working folder or on PATH is never picked up instead.
  HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!module) return std::unexpected("WebView2Loader.dll could not be loaded: " + last_error_text());
  WebView2Loader loader;
  // GetProcAddress hands out every export as one type; through void* to the export's own.
  loader.create_ = reinterpret_cast<CreateFn>(
      reinterpret_cast<void*>(GetProcAddress(module, "CreateCoreWebView2EnvironmentWithOptions")));
  loader.version_ = reinterpret_cast<VersionFn>(
      reinterpret_cast<void*>(GetProcAddress(module, "GetAvailableCoreWebView2BrowserVersionString")));
  if (!loader.create_ || !loader.version_) return std::unexpected(std::string("WebView2Loader.dll is not a WebView2 loader"));
  return loader;
}

std::optional<std::string> WebView2Loader::runtime_version() const {
  LPWSTR version = nullptr;
  if (FAILED(version_(nullptr, &version)) || !version) return std::nullopt;
  std::string text = take_string(version);
  if (text.empty()) return std::nullopt;
  return text;
}

HRESULT WebView2Loader::create_environment(const std::wstring& user_data_folder,
                                           ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* created) const {
  return create_(nullptr, user_data_folder.c_str(), nullptr, created);
}

bool runtime_missing(HRESULT hr) { return hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND); }

std::wstring runtime_missing_text(const std::string& product_name) {
  return widen(product_name +
               " needs the Microsoft Edge WebView2 Runtime, which is not installed on this computer.\n\n"
               "Get the Evergreen Bootstrapper from Microsoft at https://go.microsoft.com/fwlink/p/?LinkId=2124703, "
               "install it, then start " +
               product_name + " again.");
}

}  // namespace shell::win32
