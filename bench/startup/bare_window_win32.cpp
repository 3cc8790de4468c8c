// Bare WebView2 window: the Windows counterpart of bare_window.c, the baseline a tester sets the
// app's start-up and idle figures against on a Windows machine.
//
// One 1280x800 window with one WebView2 showing a built page from the folder given as argv[1],
// mapped to https://bare.localhost/ (SetVirtualHostNameToFolderMapping; no content security
// policy header, which a folder mapping cannot send). A document-created script defines a tiny
// window.__shell whose invoke("shell:page.painted") prints "first paint at <µs>" to stderr on
// the performance counter's clock; every other invoke resolves null. "start at <µs>" is printed
// first, on the same clock.
//
// BARE_ENROLLED=1 answers `runner_config` as an enrolled machine's, so the page shows its workspace.
// BARE_HIDE=1 hides the window after the first paint (the web view told it is not visible, as the
// app does when the tray hides its window), to read a hidden page's idle cost.
// BARE_USER_DATA=<folder> keeps the profile there (default: a fresh folder under %TEMP%).
//
// Nothing of the program's: WebView2Loader.dll beside this program and the SDK's header only.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "WebView2.h"

namespace {

const wchar_t* const kHost = L"bare.localhost";

const char* const kShellScript =
    "(function(){\n"
    "  if (window.__shell) return;\n"
    "  var enrolled = %s;\n"
    "  window.__shell = Object.freeze({\n"
    "    invoke: function(cmd, args) {\n"
    "      if (cmd === 'shell:page.painted') window.chrome.webview.postMessage('painted');\n"
    "      if (cmd === 'runner_config' && enrolled) return Promise.resolve({ enrolled: true, runnerId: 'r_bench', name: 'bench' });\n"
    "      return Promise.resolve(null);\n"
    "    },\n"
    "    listen: function(event, handler) { return function(){}; },\n"
    "    deliver: function(text) {}\n"
    "  });\n"
    "})();\n";

long long now_us() {
  static LARGE_INTEGER frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f;
  }();
  LARGE_INTEGER count;
  QueryPerformanceCounter(&count);
  return static_cast<long long>(count.QuadPart / frequency.QuadPart * 1000000 +
                                count.QuadPart % frequency.QuadPart * 1000000 / frequency.QuadPart);
}

bool env_on(const char* name) {
  const char* value = std::getenv(name);
  return value && std::string(value) == "1";
}

std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(size, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

[[noreturn]] void fail(const char* what, HRESULT hr) {
  std::fprintf(stderr, "%s failed: 0x%08lx\n", what, static_cast<unsigned long>(hr));
  std::exit(1);
}

// A handler object of one interface whose Invoke runs a function; deleted at its last Release.
template <typename Interface, typename... Args>
class Handler final : public Interface {
 public:
  Handler(const IID& iid, std::function<HRESULT(Args...)> fn) : iid_(iid), fn_(std::move(fn)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid_)) {
      *object = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return fn_(args...); }

 private:
  const IID& iid_;
  std::function<HRESULT(Args...)> fn_;
  ULONG refs_ = 1;  // one thread: the window's
};

HWND window = nullptr;
ICoreWebView2Controller* controller = nullptr;
ICoreWebView2* view = nullptr;
bool painted_once = false;

LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_SIZE:
      if (controller) {
        RECT bounds{};
        GetClientRect(hwnd, &bounds);
        controller->put_Bounds(bounds);
      }
      return 0;
    case WM_SHOWWINDOW:
      if (controller) controller->put_IsVisible(wparam ? TRUE : FALSE);
      break;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      break;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

void show_page(ICoreWebView2Controller* made, const std::wstring& folder) {
  controller = made;
  controller->AddRef();
  if (HRESULT hr = controller->get_CoreWebView2(&view); FAILED(hr)) fail("get_CoreWebView2", hr);
  RECT bounds{};
  GetClientRect(window, &bounds);
  controller->put_Bounds(bounds);

  ICoreWebView2_3* view3 = nullptr;
  if (HRESULT hr = view->QueryInterface(IID_ICoreWebView2_3, reinterpret_cast<void**>(&view3)); FAILED(hr))
    fail("ICoreWebView2_3", hr);
  if (HRESULT hr = view3->SetVirtualHostNameToFolderMapping(kHost, folder.c_str(), COREWEBVIEW2_HOST_RESOURCE_ACCESS_KIND_ALLOW);
      FAILED(hr))
    fail("SetVirtualHostNameToFolderMapping", hr);
  view3->Release();

  char script[2048];
  std::snprintf(script, sizeof script, kShellScript, env_on("BARE_ENROLLED") ? "true" : "false");
  view->AddScriptToExecuteOnDocumentCreated(widen(script).c_str(), nullptr);

  EventRegistrationToken token{};
  view->add_WebMessageReceived(
      new Handler<ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs*>(
          IID_ICoreWebView2WebMessageReceivedEventHandler,
          [](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs*) {
            if (painted_once) return S_OK;
            painted_once = true;
            std::fprintf(stderr, "first paint at %lld us (performance counter)\n", now_us());
            std::fflush(stderr);
            if (env_on("BARE_HIDE")) ShowWindow(window, SW_HIDE);
            return S_OK;
          }),
      &token);
  const std::wstring url = std::wstring(L"https://") + kHost + L"/index.html";
  if (HRESULT hr = view->Navigate(url.c_str()); FAILED(hr)) fail("Navigate", hr);
}

}  // namespace

int main(int argc, char** argv) {
  std::fprintf(stderr, "start at %lld us (performance counter)\n", now_us());
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PAGE_FOLDER   (a folder holding index.html)\n", argv[0]);
    return 2;
  }
  wchar_t full[MAX_PATH];
  if (!GetFullPathNameW(widen(argv[1]).c_str(), MAX_PATH, full, nullptr)) return 2;
  const std::wstring folder = full;

  if (HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); FAILED(hr)) fail("CoInitializeEx", hr);
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);

  // The loader beside this program, as the app ships it.
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring loader_path = self;
  loader_path = loader_path.substr(0, loader_path.find_last_of(L"\\/") + 1) + L"WebView2Loader.dll";
  HMODULE loader = LoadLibraryW(loader_path.c_str());
  if (!loader) fail("LoadLibrary WebView2Loader.dll", HRESULT_FROM_WIN32(GetLastError()));
  using CreateFn = HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                            ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
  const auto create = reinterpret_cast<CreateFn>(reinterpret_cast<void*>(GetProcAddress(loader, "CreateCoreWebView2EnvironmentWithOptions")));
  if (!create) fail("CreateCoreWebView2EnvironmentWithOptions", E_NOINTERFACE);

  std::wstring user_data;
  if (const char* given = std::getenv("BARE_USER_DATA")) {
    user_data = widen(given);
  } else {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    user_data = std::wstring(temp) + L"bare-webview2-" + std::to_wstring(GetCurrentProcessId());
  }

  const HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW klass{.cbSize = sizeof(WNDCLASSEXW), .lpfnWndProc = window_proc, .hInstance = instance,
                    .hCursor = LoadCursorW(nullptr, IDC_ARROW), .lpszClassName = L"BareWebView2"};
  RegisterClassExW(&klass);
  window = CreateWindowExW(0, klass.lpszClassName, L"bare window", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                           1280, 800, nullptr, nullptr, instance, nullptr);
  if (!window) fail("CreateWindowEx", HRESULT_FROM_WIN32(GetLastError()));
  ShowWindow(window, SW_SHOW);

  HRESULT hr = create(
      nullptr, user_data.c_str(), nullptr,
      new Handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT, ICoreWebView2Environment*>(
          IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
          [&folder](HRESULT result, ICoreWebView2Environment* environment) {
            if (FAILED(result)) fail("creating the environment", result);
            return environment->CreateCoreWebView2Controller(
                window,
                new Handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT, ICoreWebView2Controller*>(
                    IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                    [&folder](HRESULT made, ICoreWebView2Controller* made_controller) {
                      if (FAILED(made)) fail("creating the controller", made);
                      show_page(made_controller, folder);
                      return S_OK;
                    }));
          }));
  if (FAILED(hr)) fail("CreateCoreWebView2EnvironmentWithOptions", hr);

  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  if (view) view->Release();
  if (controller) controller->Release();
  CoUninitialize();
  return 0;
}
