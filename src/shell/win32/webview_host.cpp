#include "shell/win32/webview_host.h"

#include <shlwapi.h>

#include <fmt/format.h>

#include "os/win32/wide.h"
#include "shell/assets.h"
#include "shell/bridge.h"
#include "shell/bridge_script.h"
#include "shell/event_pump.h"
#include "shell/log.h"
#include "shell/navigation.h"
#include "shell/url.h"

namespace shell::win32 {
namespace {

using tarvel::os::win32::narrow;
using tarvel::os::win32::widen;

constexpr const char* kTarget = "shell";
// A page whose process keeps ending is given up after this many restarts in a row.
constexpr int kMostRestarts = 3;

std::string hresult_text(HRESULT hr) { return fmt::format("0x{:08x}", static_cast<unsigned long>(hr)); }

std::string origin_of(const std::string& uri) { return window_origin(uri, "https"); }

// "Name: value" lines, as WebView2 takes a response's headers.
std::wstring header_block(const AssetResponse& response) {
  std::string block;
  for (const auto& [name, value] : response.headers) block += name + ": " + value + "\r\n";
  return widen(block);
}

}  // namespace

std::string take_string(LPWSTR text) {
  if (!text) return {};
  std::string out = narrow(text);
  CoTaskMemFree(text);
  return out;
}

WebViewHost::WebViewHost(HWND window, Bridge& bridge, EventPump& pump, const AssetTable& assets, WebViewOptions options)
    : window_(window), bridge_(bridge), pump_(pump), assets_(assets), options_(std::move(options)) {}

void WebViewHost::start(ICoreWebView2Environment* environment) {
  environment_ = ComPtr<ICoreWebView2Environment>::share(environment);
  auto created = Handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                         ICoreWebView2Controller*>::make([this](HRESULT hr, ICoreWebView2Controller* controller) {
    if (SUCCEEDED(hr) && controller) hr = attach(controller);
    if (FAILED(hr)) {
      log::error(kTarget, "the web view could not be created ({})", hresult_text(hr));
      if (options_.failed) options_.failed(hr);
    }
    return S_OK;
  });
  const HRESULT hr = environment->CreateCoreWebView2Controller(window_, created.get());
  if (FAILED(hr)) {
    log::error(kTarget, "the web view could not be created ({})", hresult_text(hr));
    if (options_.failed) options_.failed(hr);
  }
}

HRESULT WebViewHost::attach(ICoreWebView2Controller* controller) {
  controller_ = ComPtr<ICoreWebView2Controller>::share(controller);
  HRESULT hr = controller->get_CoreWebView2(view_.put());
  if (FAILED(hr) || !view_) return FAILED(hr) ? hr : E_NOINTERFACE;
  fit_to_window();
  lock_down();
  listen();
  // The bridge script is registered before the first navigation, so it runs ahead of every
  // script of the first document too.
  hr = view_->AddScriptToExecuteOnDocumentCreated(widen(options_.script).c_str(), nullptr);
  if (FAILED(hr)) return hr;
  hr = view_->AddWebResourceRequestedFilter(widen(options_.page_origin + "/*").c_str(),
                                            COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  if (FAILED(hr)) return hr;
  return view_->Navigate(widen(options_.page_origin + options_.start_path).c_str());
}

void WebViewHost::lock_down() {
  ComPtr<ICoreWebView2Settings> settings;
  if (FAILED(view_->get_Settings(settings.put())) || !settings) {
    log::warn(kTarget, "the web view's settings could not be read");
    return;
  }
  settings->put_AreDevToolsEnabled(FALSE);
  settings->put_AreDefaultContextMenusEnabled(FALSE);
  settings->put_IsStatusBarEnabled(FALSE);
  settings->put_IsZoomControlEnabled(FALSE);
  settings->put_AreHostObjectsAllowed(FALSE);
  settings->put_IsBuiltInErrorPageEnabled(FALSE);
  settings->put_IsWebMessageEnabled(TRUE);
  // Reload (F5), find (Ctrl+F), print (Ctrl+P) and the like belong to a browser, not to the app.
  if (auto settings3 = settings.as<ICoreWebView2Settings3>()) settings3->put_AreBrowserAcceleratorKeysEnabled(FALSE);
}

void WebViewHost::listen() {
  EventRegistrationToken token{};
  view_->add_WebMessageReceived(
      Handler<ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs*>::make(
          [this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
            on_message(args);
            return S_OK;
          })
          .get(),
      &token);
  view_->add_WebResourceRequested(
      Handler<ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*,
              ICoreWebView2WebResourceRequestedEventArgs*>::make([this](ICoreWebView2*,
                                                                       ICoreWebView2WebResourceRequestedEventArgs* args) {
        serve(args);
        return S_OK;
      })
          .get(),
      &token);
  view_->add_NavigationStarting(
      Handler<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs*>::make(
          [this](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
            navigation_starting(args, true);
            return S_OK;
          })
          .get(),
      &token);
  view_->add_FrameNavigationStarting(
      Handler<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs*>::make(
          [this](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
            navigation_starting(args, false);
            return S_OK;
          })
          .get(),
      &token);
  view_->add_NavigationCompleted(
      Handler<ICoreWebView2NavigationCompletedEventHandler, ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs*>::make(
          [this](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) {
            BOOL success = FALSE;
            args->get_IsSuccess(&success);
            if (success) page_restarts_ = 0;
            pump_.page_loaded();
            return S_OK;
          })
          .get(),
      &token);
  view_->add_NewWindowRequested(
      Handler<ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs*>::make(
          [this](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
            // Never a second window; a web link the user followed opens in the browser.
            args->put_Handled(TRUE);
            LPWSTR uri = nullptr;
            BOOL user = FALSE;
            args->get_Uri(&uri);
            args->get_IsUserInitiated(&user);
            const std::string target = take_string(uri);
            const auto decision = decide_navigation(target, options_.page_origin, "https", true, user != FALSE);
            if (decision.kind == NavigationDecision::Kind::OpenInBrowser && options_.open_in_browser) {
              options_.open_in_browser(decision.href);
            } else {
              log::debug(kTarget, "new window for {} refused", target);
            }
            return S_OK;
          })
          .get(),
      &token);
  view_->add_PermissionRequested(
      Handler<ICoreWebView2PermissionRequestedEventHandler, ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs*>::make(
          [](ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs* args) {
            // The page needs no camera, microphone, location, notifications or clipboard access.
            args->put_State(COREWEBVIEW2_PERMISSION_STATE_DENY);
            return S_OK;
          })
          .get(),
      &token);
  view_->add_ProcessFailed(
      Handler<ICoreWebView2ProcessFailedEventHandler, ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs*>::make(
          [this](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
            process_failed(args);
            return S_OK;
          })
          .get(),
      &token);
  if (auto view4 = view_.as<ICoreWebView2_4>()) {
    view4->add_DownloadStarting(
        Handler<ICoreWebView2DownloadStartingEventHandler, ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs*>::make(
            [](ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs* args) {
              args->put_Cancel(TRUE);
              return S_OK;
            })
            .get(),
        &token);
  }
}

void WebViewHost::navigation_starting(ICoreWebView2NavigationStartingEventArgs* args, bool top_frame) {
  LPWSTR uri = nullptr;
  BOOL user = FALSE;
  args->get_Uri(&uri);
  args->get_IsUserInitiated(&user);
  const std::string target = take_string(uri);
  const auto decision = decide_navigation(target, options_.page_origin, "https", false, user != FALSE);
  if (decision.kind == NavigationDecision::Kind::Allow) {
    if (top_frame) {
      ++loads_;
      pump_.page_loading();
    }
    return;
  }
  args->put_Cancel(TRUE);
  if (decision.kind == NavigationDecision::Kind::OpenInBrowser && top_frame && options_.open_in_browser) {
    options_.open_in_browser(decision.href);
  } else {
    log::debug(kTarget, "navigation to {} refused", target.empty() ? "(none)" : target);
  }
}

void WebViewHost::on_message(ICoreWebView2WebMessageReceivedEventArgs* args) {
  LPWSTR source = nullptr;
  args->get_Source(&source);
  const bool from_page = origin_of(take_string(source)) == options_.page_origin;
  LPWSTR raw = nullptr;
  if (FAILED(args->TryGetWebMessageAsString(&raw)) || !raw) {
    // The bridge script posts strings only: anything else was not posted by it.
    log::warn(kTarget, "bridge message that is not text refused");
    return;
  }
  const std::string text = take_string(raw);
  const auto call = split_call_id(text);
  if (!call) {
    log::warn(kTarget, "bridge message without a call id refused");
    return;
  }
  const std::uint64_t load = loads_, id = call->first;
  bridge_.receive(std::string(call->second), from_page,
                  [this, load, id](std::expected<std::string, std::string> result) { answer(load, id, result); });
}

void WebViewHost::answer(std::uint64_t load, std::uint64_t id, const std::expected<std::string, std::string>& result) {
  // The page that asked has gone: a new page numbers its calls from the start again.
  if (load != loads_ || !view_) return;
  const HRESULT hr = view_->PostWebMessageAsJson(widen(call_answer_message(id, result)).c_str());
  if (FAILED(hr)) log::warn(kTarget, "an answer could not reach the page ({})", hresult_text(hr));
}

void WebViewHost::serve(ICoreWebView2WebResourceRequestedEventArgs* args) {
  ComPtr<ICoreWebView2WebResourceRequest> request;
  if (FAILED(args->get_Request(request.put())) || !request) return;
  LPWSTR raw = nullptr;
  request->get_Uri(&raw);
  const auto url = parse_url(take_string(raw));
  // The filter names the page's origin only; anything else goes its own way (and is refused by
  // the navigation rules and the page's security policy).
  if (!url || url->origin() != options_.page_origin) return;
  auto response = asset_response(assets_, url->path.empty() ? "/" : url->path, options_.content_security_policy);
  ComPtr<ICoreWebView2WebResourceResponse> made;
  if (response) {
    IStream* stream = SHCreateMemStream(reinterpret_cast<const BYTE*>(response->body.data()),
                                        static_cast<UINT>(response->body.size()));
    if (!stream) return;
    environment_->CreateWebResourceResponse(stream, response->status, widen(response->reason).c_str(),
                                            header_block(*response).c_str(), made.put());
    stream->Release();
  } else {
    log::warn(kTarget, "{}: {}", url->path, response.error());
    environment_->CreateWebResourceResponse(nullptr, 404, L"Not Found", L"", made.put());
  }
  if (made) args->put_Response(made.get());
}

void WebViewHost::process_failed(ICoreWebView2ProcessFailedEventArgs* args) {
  COREWEBVIEW2_PROCESS_FAILED_KIND kind = COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED;
  args->get_ProcessFailedKind(&kind);
  if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
    // The whole web view is gone with its browser process: a new controller takes its place.
    view_ = nullptr;
    controller_ = nullptr;
    ++loads_;
    pump_.page_gone();
    if (++controller_restarts_ > kMostRestarts) {
      log::error(kTarget, "the web view's browser process keeps ending; giving up");
      return;
    }
    log::warn(kTarget, "the web view's browser process ended; starting it again");
    if (options_.restart) options_.restart();
    return;
  }
  if (kind != COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED &&
      kind != COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE) {
    return;  // a helper process (GPU, utility): the web view starts its own again
  }
  if (++page_restarts_ > kMostRestarts) {
    log::error(kTarget, "the page's process keeps ending; giving up");
    return;
  }
  log::warn(kTarget, "the page's process ended ({}); reloading",
            kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED ? "crashed" : "not responding");
  ++loads_;
  pump_.page_gone();
  if (view_) view_->Reload();
}

void WebViewHost::evaluate(const std::string& script, std::function<void()> done) {
  if (!view_) {
    done();
    return;
  }
  auto finished = Handler<ICoreWebView2ExecuteScriptCompletedHandler, HRESULT, LPCWSTR>::make(
      [done](HRESULT, LPCWSTR) {
        done();
        return S_OK;
      });
  if (FAILED(view_->ExecuteScript(widen(script).c_str(), finished.get()))) done();
}

void WebViewHost::fit_to_window() {
  if (!controller_) return;
  RECT bounds{};
  GetClientRect(window_, &bounds);
  controller_->put_Bounds(bounds);
}

void WebViewHost::set_visible(bool visible) {
  if (controller_) controller_->put_IsVisible(visible ? TRUE : FALSE);
}

void WebViewHost::window_moved() {
  if (controller_) controller_->NotifyParentWindowPositionChanged();
}

}  // namespace shell::win32
