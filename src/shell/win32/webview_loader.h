#pragma once
// WebView2Loader.dll, shipped beside the program and loaded from there by its full path: it finds
// the installed WebView2 runtime and starts its browser process. (The SDK's static loader is an
// MSVC library that GCC cannot link.)
#include <windows.h>

#include <expected>
#include <optional>
#include <string>

#include "WebView2.h"

namespace shell::win32 {

class WebView2Loader {
 public:
  // Loads `folder`\WebView2Loader.dll; fails with the system's text when it cannot.
  static std::expected<WebView2Loader, std::string> load(const std::wstring& folder);

  // The version of the runtime the loader would use; none when no runtime is installed.
  std::optional<std::string> runtime_version() const;

  // Starts creating an environment whose profile lives in `user_data_folder`.
  HRESULT create_environment(const std::wstring& user_data_folder,
                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* created) const;

 private:
  using CreateFn = HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                            ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
  using VersionFn = HRESULT(STDAPICALLTYPE*)(PCWSTR, LPWSTR*);
  CreateFn create_ = nullptr;
  VersionFn version_ = nullptr;
};

// What the creation's failure means: the runtime is missing (the program cannot run here).
bool runtime_missing(HRESULT hr);

// The text of the dialog shown when the runtime is missing, naming the program.
std::wstring runtime_missing_text(const std::string& product_name);

}  // namespace shell::win32
