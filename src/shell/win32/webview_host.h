#pragma once
// The page in a WebView2 controller: the web view locked down to the page's own origin, the page
// served from the embedded assets with its security headers, the bridge script added before the
// first document, calls taken only from the page and answered by call id, events delivered by
// the event pump, and a page whose process ended brought back.
#include <windows.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "WebView2.h"
#include "shell/win32/com.h"

namespace shell {
class AssetTable;
class Bridge;
class EventPump;
}  // namespace shell

namespace shell::win32 {

struct WebViewOptions {
  std::string page_origin;  // "https://<host>", served from the assets, never from the network
  std::string start_path = "/index.html";
  std::string script;  // the bridge script, added to every document before its own scripts
  std::string content_security_policy;
  // Opens a web link the user followed in the system browser.
  std::function<void(const std::string& href)> open_in_browser;
  // Creating the controller failed (the window then has no page).
  std::function<void(HRESULT)> failed;
  // The browser process ended and took the environment with it: make a new one and start() the
  // host in it.
  std::function<void()> restart;
};

class WebViewHost {
 public:
  WebViewHost(HWND window, Bridge& bridge, EventPump& pump, const AssetTable& assets, WebViewOptions options);
  WebViewHost(const WebViewHost&) = delete;
  WebViewHost& operator=(const WebViewHost&) = delete;

  // Main thread: creates the controller for the window in `environment` and, once it is there,
  // sets the web view up and navigates to the page.
  void start(ICoreWebView2Environment* environment);

  // Main thread: the window was resized, shown or hidden, or moved.
  void fit_to_window();
  void set_visible(bool visible);
  void window_moved();

  // Main thread, for the event pump: runs `script` in the page; `done` runs once it has.
  void evaluate(const std::string& script, std::function<void()> done);

  ICoreWebView2* view() const { return view_.get(); }

 private:
  HRESULT attach(ICoreWebView2Controller* controller);
  void lock_down();
  void listen();
  void on_message(ICoreWebView2WebMessageReceivedEventArgs* args);
  void serve(ICoreWebView2WebResourceRequestedEventArgs* args);
  void navigation_starting(ICoreWebView2NavigationStartingEventArgs* args, bool top_frame);
  void process_failed(ICoreWebView2ProcessFailedEventArgs* args);
  void answer(std::uint64_t load, std::uint64_t id, const std::expected<std::string, std::string>& result);

  HWND window_;
  Bridge& bridge_;
  EventPump& pump_;
  const AssetTable& assets_;
  WebViewOptions options_;
  ComPtr<ICoreWebView2Environment> environment_;
  ComPtr<ICoreWebView2Controller> controller_;
  ComPtr<ICoreWebView2> view_;
  std::uint64_t loads_ = 0;     // page loads started: an answer for an earlier page is dropped
  int page_restarts_ = 0;       // of a page whose process ended, since the last load that finished
  int controller_restarts_ = 0; // of the whole web view after its browser process ended
};

}  // namespace shell::win32
