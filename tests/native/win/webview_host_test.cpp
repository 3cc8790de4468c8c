// The WebView2 host against recording doubles of the SDK's interfaces: what it asks of the web
// view, in what order, and what it answers the page.
#include "shell/win32/webview_host.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "os/win32/wide.h"
#include "shell/assets.h"
#include "shell/bridge.h"
#include "shell/bridge_script.h"
#include "shell/event_pump.h"
#include "shell/main_loop.h"
#include "shell/main_thread.h"
#include "shell/shell.h"
#include "webview2_doubles.h"

namespace {

using namespace webview2_doubles;
using testsupport::pump_for;
using testsupport::pump_until;
using shell::Json;
using tarvel::os::win32::narrow;
using tarvel::os::win32::widen;

constexpr const char* kOrigin = "https://app.invalid";
constexpr const char* kPolicy = "default-src 'self'; script-src 'self'";

LPWSTR co_string(const std::string& text) {
  const std::wstring wide = widen(text);
  auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((wide.size() + 1) * sizeof(wchar_t)));
  std::copy(wide.c_str(), wide.c_str() + wide.size() + 1, out);
  return out;
}

// ------------------------------------------------------------------ the doubles

struct Settings final : RecordingICoreWebView2Settings3 {
  std::map<std::string, BOOL> put;
#define PUT(name)                                         \
  HRESULT STDMETHODCALLTYPE put_##name(BOOL v) override { \
    note("put_" #name);                                   \
    put[#name] = v;                                       \
    return S_OK;                                          \
  }
  PUT(AreDevToolsEnabled)
  PUT(AreDefaultContextMenusEnabled)
  PUT(IsStatusBarEnabled)
  PUT(IsZoomControlEnabled)
  PUT(AreHostObjectsAllowed)
  PUT(IsBuiltInErrorPageEnabled)
  PUT(IsWebMessageEnabled)
  PUT(AreBrowserAcceleratorKeysEnabled)
#undef PUT
};

// Keeps each handler the host registers, so the test can raise the event.
template <typename H>
struct Slot {
  H* handler = nullptr;
  HRESULT add(H* h, EventRegistrationToken* token) {
    if (h) h->AddRef();
    if (handler) handler->Release();
    handler = h;
    if (token) token->value = 1;
    return S_OK;
  }
  ~Slot() {
    if (handler) handler->Release();
  }
};

struct View final : RecordingICoreWebView2_4 {
  Settings settings;
  std::string script, navigated, filter;
  COREWEBVIEW2_WEB_RESOURCE_CONTEXT filter_context{};
  std::vector<std::string> posted;  // web messages, as JSON text
  struct Evaluation {
    std::string script;
    ICoreWebView2ExecuteScriptCompletedHandler* done;
  };
  std::vector<Evaluation> evaluations;
  int reloads = 0;
  Slot<ICoreWebView2WebMessageReceivedEventHandler> message;
  Slot<ICoreWebView2WebResourceRequestedEventHandler> resource;
  Slot<ICoreWebView2NavigationStartingEventHandler> navigation, frame_navigation;
  Slot<ICoreWebView2NavigationCompletedEventHandler> completed;
  Slot<ICoreWebView2NewWindowRequestedEventHandler> new_window;
  Slot<ICoreWebView2PermissionRequestedEventHandler> permission;
  Slot<ICoreWebView2ProcessFailedEventHandler> failed;
  Slot<ICoreWebView2DownloadStartingEventHandler> download;

  ~View() {
    for (auto& e : evaluations) e.done->Release();
  }
  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** out) override {
    note("get_Settings");
    settings.AddRef();
    *out = &settings;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR text, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler*) override {
    note("AddScriptToExecuteOnDocumentCreated");
    script = narrow(text);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    note("Navigate");
    navigated = narrow(uri);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT c) override {
    note("AddWebResourceRequestedFilter");
    filter = narrow(uri);
    filter_context = c;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override {
    note("PostWebMessageAsJson");
    posted.push_back(narrow(json));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR text, ICoreWebView2ExecuteScriptCompletedHandler* done) override {
    note("ExecuteScript");
    done->AddRef();
    evaluations.push_back({narrow(text), done});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Reload() override {
    note("Reload");
    ++reloads;
    return S_OK;
  }
#define ADD(event, slot)                                                                             \
  HRESULT STDMETHODCALLTYPE add_##event(ICoreWebView2##event##EventHandler* h, EventRegistrationToken* t) override { \
    note("add_" #event);                                                                             \
    return slot.add(h, t);                                                                           \
  }
  ADD(WebMessageReceived, message)
  ADD(WebResourceRequested, resource)
  ADD(NavigationStarting, navigation)
  ADD(NavigationCompleted, completed)
  ADD(NewWindowRequested, new_window)
  ADD(PermissionRequested, permission)
  ADD(ProcessFailed, failed)
  ADD(DownloadStarting, download)
#undef ADD
  HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(ICoreWebView2NavigationStartingEventHandler* h,
                                                        EventRegistrationToken* t) override {
    note("add_FrameNavigationStarting");
    return frame_navigation.add(h, t);
  }
};

struct Controller final : RecordingICoreWebView2Controller {
  View* view = nullptr;
  RECT bounds{};
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** out) override {
    note("get_CoreWebView2");
    view->AddRef();
    *out = view;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT r) override {
    note("put_Bounds");
    bounds = r;
    return S_OK;
  }
};

struct Response final : RecordingICoreWebView2WebResourceResponse {
  int status = 0;
  std::string reason, headers, body;
};

struct Environment final : RecordingICoreWebView2Environment {
  Controller* controller = nullptr;
  std::vector<Response*> responses;
  ~Environment() {
    for (auto* r : responses) delete r;
  }
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done) override {
    note("CreateCoreWebView2Controller");
    return done->Invoke(S_OK, controller);
  }
  HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                                                      ICoreWebView2WebResourceResponse** out) override {
    note("CreateWebResourceResponse");
    auto* r = new Response;
    r->status = status;
    r->reason = narrow(reason);
    r->headers = narrow(headers);
    if (content) {
      char buffer[4096];
      ULONG n = 0;
      while (SUCCEEDED(content->Read(buffer, sizeof buffer, &n)) && n > 0) r->body.append(buffer, n);
    }
    responses.push_back(r);
    *out = r;
    r->AddRef();
    return S_OK;
  }
};

struct Request final : RecordingICoreWebView2WebResourceRequest {
  std::string uri;
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override {
    *out = co_string(uri);
    return S_OK;
  }
};

struct ResourceArgs final : RecordingICoreWebView2WebResourceRequestedEventArgs {
  Request request;
  ICoreWebView2WebResourceResponse* response = nullptr;
  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** out) override {
    request.AddRef();
    *out = &request;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* r) override {
    note("put_Response");
    response = r;
    return S_OK;
  }
};

struct MessageArgs final : RecordingICoreWebView2WebMessageReceivedEventArgs {
  std::string source, text;
  bool is_string = true;
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override {
    *out = co_string(source);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* out) override {
    if (!is_string) {
      *out = nullptr;
      return E_INVALIDARG;
    }
    *out = co_string(text);
    return S_OK;
  }
};

struct NavigationArgs final : RecordingICoreWebView2NavigationStartingEventArgs {
  std::string uri;
  BOOL user = FALSE;
  bool cancelled = false;
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override {
    *out = co_string(uri);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* out) override {
    *out = user;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL c) override {
    cancelled = c != FALSE;
    return S_OK;
  }
};

struct CompletedArgs final : RecordingICoreWebView2NavigationCompletedEventArgs {
  HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* out) override {
    *out = TRUE;
    return S_OK;
  }
};

struct NewWindowArgs final : RecordingICoreWebView2NewWindowRequestedEventArgs {
  std::string uri;
  BOOL user = TRUE;
  bool handled = false;
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override {
    *out = co_string(uri);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* out) override {
    *out = user;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL h) override {
    handled = h != FALSE;
    return S_OK;
  }
};

struct PermissionArgs final : RecordingICoreWebView2PermissionRequestedEventArgs {
  COREWEBVIEW2_PERMISSION_STATE state = COREWEBVIEW2_PERMISSION_STATE_DEFAULT;
  HRESULT STDMETHODCALLTYPE put_State(COREWEBVIEW2_PERMISSION_STATE s) override {
    state = s;
    return S_OK;
  }
};

struct DownloadArgs final : RecordingICoreWebView2DownloadStartingEventArgs {
  bool cancelled = false;
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL c) override {
    cancelled = c != FALSE;
    return S_OK;
  }
};

struct FailedArgs final : RecordingICoreWebView2ProcessFailedEventArgs {
  COREWEBVIEW2_PROCESS_FAILED_KIND kind = COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED;
  HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* out) override {
    *out = kind;
    return S_OK;
  }
};

// ------------------------------------------------------------------ the application side

class ShellApp final : public shell::App {
 public:
  void emit(std::string_view, const Json&) override {}
  void post(std::function<void()> fn) override { shell::post_to_main(std::move(fn)); }
  void show_window(std::string_view) override {}
  void hide_window(std::string_view) override {}
  void exit(int) override {}
  void relaunch(std::string) override {}
  const shell::Config& config() const override { return config_; }
  shell::DeepLinks& deep_links() override { std::abort(); }
  shell::Autostart& autostart() override { std::abort(); }
  std::string data_folder() const override { return {}; }
  bool has_window(std::string_view) const override { return false; }
  void on_close_requested(std::string_view, std::function<bool()>) override {}
  int run(shell::ExitHandler) override { return 0; }
  shell::Config config_;
};

const unsigned char kIndex[] = {0x0b, 0x0a, 0x80, 0x3c, 0x68, 0x74, 0x6d, 0x6c, 0x3e, 0x74, 0x68, 0x65, 0x20,
                                0x70, 0x61, 0x67, 0x65, 0x3c, 0x2f, 0x68, 0x74, 0x6d, 0x6c, 0x3e, 0x03};
const unsigned char kScript[] = {0x0b, 0x09, 0x80, 0x63, 0x6f, 0x6e, 0x73, 0x6f, 0x6c, 0x65, 0x2e, 0x6c,
                                 0x6f, 0x67, 0x28, 0x22, 0x70, 0x61, 0x67, 0x65, 0x22, 0x29, 0x03};
const shell::EmbeddedAsset kAssets[] = {
    {"/index.html", "text/html; charset=utf-8", kIndex, sizeof kIndex, 21},
    {"/assets/app.js", "text/javascript; charset=utf-8", kScript, sizeof kScript, 19},
};

class WebViewHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shell::mark_main_thread();
    calls().clear();
    window_ = CreateWindowExW(0, L"STATIC", L"host", WS_OVERLAPPEDWINDOW, 0, 0, 400, 300, nullptr, nullptr, nullptr, nullptr);
    app_.config_.allowed_operations = {};
    commands_.add(shell::Command{"echo", {{"text", shell::ArgType::String}},
                                 [](shell::App&, const Json& a) -> shell::CommandResult {
                                   return Json{{"said", a["text"]}, {"again", a["text"]}};
                                 }});
    commands_.add(shell::Command{"fail", {}, [](shell::App&, const Json&) -> shell::CommandResult {
                                   return std::unexpected(std::string("it did not work"));
                                 }});
    bridge_ = std::make_unique<shell::Bridge>(app_, app_.config_, commands_, operations_);
    pump_ = std::make_unique<shell::EventPump>([this](const std::string& script, std::function<void()> done) {
      host_->evaluate(script, std::move(done));
    });
    controller_.view = &view_;
    environment_.controller = &controller_;
    shell::win32::WebViewOptions options;
    options.page_origin = kOrigin;
    options.script = shell::bridge_script(shell::BridgeTransport::WebView2, false, {}, bridge_->key());
    options.content_security_policy = kPolicy;
    options.open_in_browser = [this](const std::string& href) { opened_.push_back(href); };
    options.failed = [this](HRESULT hr) { failures_.push_back(hr); };
    options.restart = [this] { ++restarts_; };
    host_ = std::make_unique<shell::win32::WebViewHost>(window_, *bridge_, *pump_, table_, std::move(options));
    host_->start(&environment_);
  }
  void TearDown() override {
    host_.reset();
    DestroyWindow(window_);
  }

  // The page loads: its navigation starts and completes.
  void load_page() {
    NavigationArgs start;
    start.uri = std::string(kOrigin) + "/index.html";
    view_.navigation.handler->Invoke(&view_, &start);
    ASSERT_FALSE(start.cancelled);
    CompletedArgs done;
    view_.completed.handler->Invoke(&view_, &done);
  }
  void post_from(const std::string& source, const std::string& text) {
    MessageArgs message;
    message.source = source;
    message.text = text;
    view_.message.handler->Invoke(&view_, &message);
  }
  std::string call(std::uint64_t id, const Json& call, const std::string& key) {
    return std::to_string(id) + " " + Json{{"key", key}, {"call", call}}.dump();
  }
  Json answer(size_t index) {
    EXPECT_TRUE(pump_until([&] { return view_.posted.size() > index; })) << "no answer " << index;
    return view_.posted.size() > index ? Json::parse(view_.posted[index]) : Json();
  }

  ShellApp app_;
  shell::CommandTable commands_, operations_;
  shell::AssetTable table_{kAssets};
  std::unique_ptr<shell::Bridge> bridge_;
  std::unique_ptr<shell::EventPump> pump_;
  HWND window_ = nullptr;
  View view_;
  Controller controller_;
  Environment environment_;
  std::unique_ptr<shell::win32::WebViewHost> host_;
  std::vector<std::string> opened_;
  std::vector<HRESULT> failures_;
  int restarts_ = 0;
};

size_t position(const std::string& call) {
  const auto& log = calls();
  return static_cast<size_t>(std::find(log.begin(), log.end(), call) - log.begin());
}

TEST_F(WebViewHostTest, LocksTheViewDownAndAddsTheScriptBeforeTheFirstNavigation) {
  EXPECT_TRUE(failures_.empty());
  EXPECT_EQ(view_.navigated, std::string(kOrigin) + "/index.html");
  const size_t script = position("ICoreWebView2_4::AddScriptToExecuteOnDocumentCreated");
  const size_t navigate = position("ICoreWebView2_4::Navigate");
  ASSERT_LT(navigate, calls().size());
  EXPECT_LT(script, navigate);
  // Every handler is in place before the page can do anything.
  for (const char* add : {"add_WebMessageReceived", "add_WebResourceRequested", "add_NavigationStarting",
                          "add_NewWindowRequested", "add_PermissionRequested", "add_DownloadStarting"}) {
    EXPECT_LT(position(std::string("ICoreWebView2_4::") + add), navigate) << add;
  }
  EXPECT_NE(view_.script.find(bridge_->key()), std::string::npos);
  EXPECT_NE(view_.script.find("chrome.webview"), std::string::npos);
  EXPECT_EQ(view_.filter, std::string(kOrigin) + "/*");
  EXPECT_EQ(view_.filter_context, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  const std::map<std::string, BOOL> expected{
      {"AreDevToolsEnabled", FALSE},   {"AreDefaultContextMenusEnabled", FALSE}, {"IsStatusBarEnabled", FALSE},
      {"IsZoomControlEnabled", FALSE}, {"AreHostObjectsAllowed", FALSE},         {"IsBuiltInErrorPageEnabled", FALSE},
      {"IsWebMessageEnabled", TRUE},   {"AreBrowserAcceleratorKeysEnabled", FALSE}};
  EXPECT_EQ(view_.settings.put, expected);
  RECT client{};
  GetClientRect(window_, &client);
  EXPECT_EQ(controller_.bounds.right, client.right);
  EXPECT_EQ(controller_.bounds.bottom, client.bottom);
}

TEST_F(WebViewHostTest, ServesAssetsWithTheirTypeAndSecurityHeadersAndIndexForUnknownPaths) {
  struct Case {
    std::string uri, body, type;
  } cases[] = {
      {std::string(kOrigin) + "/assets/app.js", "console.log(\"page\")", "text/javascript; charset=utf-8"},
      {std::string(kOrigin) + "/index.html", "<html>the page</html>", "text/html; charset=utf-8"},
      {std::string(kOrigin) + "/sessions/42?tab=log", "<html>the page</html>", "text/html; charset=utf-8"},
      {std::string(kOrigin) + "/", "<html>the page</html>", "text/html; charset=utf-8"},
  };
  for (const auto& c : cases) {
    ResourceArgs args;
    args.request.uri = c.uri;
    view_.resource.handler->Invoke(&view_, &args);
    ASSERT_NE(args.response, nullptr) << c.uri;
    const auto* response = static_cast<Response*>(args.response);
    EXPECT_EQ(response->status, 200) << c.uri;
    EXPECT_EQ(response->body, c.body) << c.uri;
    EXPECT_NE(response->headers.find("Content-Type: " + c.type + "\r\n"), std::string::npos) << response->headers;
    EXPECT_NE(response->headers.find(std::string("Content-Security-Policy: ") + kPolicy + "\r\n"), std::string::npos)
        << response->headers;
    EXPECT_NE(response->headers.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos) << response->headers;
  }
  // Another origin is not the page's: it is left alone.
  ResourceArgs other;
  other.request.uri = "https://example.com/index.html";
  view_.resource.handler->Invoke(&view_, &other);
  EXPECT_EQ(other.response, nullptr);
}

TEST_F(WebViewHostTest, AnswersCallsByIdWithTheResultTextOrTheError) {
  load_page();
  post_from(std::string(kOrigin) + "/index.html", call(7, {{"cmd", "echo"}, {"args", {{"text", "hi"}}}}, bridge_->key()));
  post_from(std::string(kOrigin) + "/index.html", call(8, {{"cmd", "fail"}}, bridge_->key()));
  post_from(std::string(kOrigin) + "/index.html", call(9, {{"cmd", "missing"}}, bridge_->key()));
  std::map<std::uint64_t, Json> answers;
  for (size_t i = 0; i < 3; ++i) {
    const Json a = answer(i);
    answers[a["id"].get<std::uint64_t>()] = a;
  }
  ASSERT_TRUE(answers[7].contains("result")) << answers[7];
  EXPECT_EQ(Json::parse(answers[7]["result"].get<std::string>()), (Json{{"said", "hi"}, {"again", "hi"}}));
  EXPECT_EQ(answers[8], (Json{{"id", 8}, {"error", "it did not work"}}));
  EXPECT_EQ(answers[9], (Json{{"id", 9}, {"error", "command `missing` not found"}}));
}

TEST_F(WebViewHostTest, RefusesCallsFromAnotherOriginOrWithoutTheKey) {
  load_page();
  const Json echo{{"cmd", "echo"}, {"args", {{"text", "hi"}}}};
  post_from("https://example.com/", call(1, echo, bridge_->key()));
  post_from(std::string(kOrigin) + "/index.html", call(2, echo, "not-the-key"));
  post_from(std::string(kOrigin) + "/index.html", std::to_string(3) + " " + Json{{"call", echo}}.dump());
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(answer(i)["error"], shell::kForeignCallError) << i;
  // A message the bridge script cannot have sent is not answered at all.
  post_from(std::string(kOrigin) + "/index.html", Json{{"key", bridge_->key()}, {"call", echo}}.dump());
  MessageArgs not_text;
  not_text.source = std::string(kOrigin) + "/index.html";
  not_text.is_string = false;
  view_.message.handler->Invoke(&view_, &not_text);
  pump_for(std::chrono::milliseconds(300));  // gives any answer its chance to arrive
  EXPECT_EQ(view_.posted.size(), 3u);
}

TEST_F(WebViewHostTest, AnAnswerForAnEarlierPageIsDropped) {
  load_page();
  post_from(std::string(kOrigin) + "/index.html", call(1, {{"cmd", "echo"}, {"args", {{"text", "old"}}}}, bridge_->key()));
  load_page();  // before the worker's answer is delivered: the new page numbers its calls anew
  post_from(std::string(kOrigin) + "/index.html", call(1, {{"cmd", "echo"}, {"args", {{"text", "new"}}}}, bridge_->key()));
  const Json a = answer(0);
  EXPECT_EQ(Json::parse(a["result"].get<std::string>())["said"], "new");
  pump_for(std::chrono::milliseconds(300));
  EXPECT_EQ(view_.posted.size(), 1u);
}

TEST_F(WebViewHostTest, EventsReachThePageInOrderInOneBatchAtATime) {
  pump_->emit("first", "1");
  pump_->emit("second", "{\"b\":2,\"a\":1}");
  pump_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(view_.evaluations.empty()) << "delivered before the page loaded";
  load_page();
  ASSERT_TRUE(pump_until([&] { return !view_.evaluations.empty(); }));
  ASSERT_EQ(view_.evaluations.size(), 1u);
  const std::string& batch = view_.evaluations[0].script;
  const size_t first = batch.find("first"), second = batch.find("second");
  ASSERT_NE(first, std::string::npos) << batch;
  ASSERT_NE(second, std::string::npos) << batch;
  EXPECT_LT(first, second);
  EXPECT_NE(batch.find(R"({\"b\":2,\"a\":1})"), std::string::npos) << "payload kept byte for byte: " << batch;

  // The next batch leaves once the page has run this one.
  pump_->emit("third", "3");
  pump_for(std::chrono::milliseconds(300));
  EXPECT_EQ(view_.evaluations.size(), 1u);
  view_.evaluations[0].done->Invoke(S_OK, L"null");
  ASSERT_TRUE(pump_until([&] { return view_.evaluations.size() == 2; }));
  EXPECT_NE(view_.evaluations[1].script.find("third"), std::string::npos);
}

TEST_F(WebViewHostTest, NavigationElsewhereIsCancelledAndWebLinksTheUserFollowedOpenInTheBrowser) {
  struct Case {
    std::string uri;
    BOOL user;
    bool cancelled;
    std::vector<std::string> opened;
  } cases[] = {
      {std::string(kOrigin) + "/sessions/1", FALSE, false, {}},
      {"https://example.com/docs?a=1", TRUE, true, {"https://example.com/docs?a=1"}},
      {"https://example.com/tracker", FALSE, true, {}},
      {"http://example.com/", TRUE, true, {"http://example.com/"}},
      {"file:///C:/Windows/win.ini", TRUE, true, {}},
      {"javascript:alert(1)", TRUE, true, {}},
      {"https://app.invalid.example.com/", TRUE, true, {"https://app.invalid.example.com/"}},
  };
  for (const auto& c : cases) {
    opened_.clear();
    NavigationArgs args;
    args.uri = c.uri;
    args.user = c.user;
    view_.navigation.handler->Invoke(&view_, &args);
    EXPECT_EQ(args.cancelled, c.cancelled) << c.uri;
    EXPECT_EQ(opened_, c.opened) << c.uri;
  }
  // A frame never takes the window elsewhere and never opens the browser.
  opened_.clear();
  NavigationArgs frame;
  frame.uri = "https://example.com/";
  frame.user = TRUE;
  view_.frame_navigation.handler->Invoke(&view_, &frame);
  EXPECT_TRUE(frame.cancelled);
  EXPECT_TRUE(opened_.empty());
}

TEST_F(WebViewHostTest, NewWindowsPermissionsAndDownloadsAreRefused) {
  NewWindowArgs link;
  link.uri = "https://example.com/";
  view_.new_window.handler->Invoke(&view_, &link);
  EXPECT_TRUE(link.handled);
  EXPECT_EQ(opened_, std::vector<std::string>{"https://example.com/"});
  NewWindowArgs own;
  own.uri = std::string(kOrigin) + "/index.html";
  view_.new_window.handler->Invoke(&view_, &own);
  EXPECT_TRUE(own.handled);
  EXPECT_EQ(opened_.size(), 1u);

  PermissionArgs permission;
  view_.permission.handler->Invoke(&view_, &permission);
  EXPECT_EQ(permission.state, COREWEBVIEW2_PERMISSION_STATE_DENY);
  DownloadArgs download;
  view_.download.handler->Invoke(&view_, &download);
  EXPECT_TRUE(download.cancelled);
}

TEST_F(WebViewHostTest, AnEndedPageIsReloadedAndAnEndedBrowserStartsAgain) {
  load_page();
  FailedArgs renderer;
  view_.failed.handler->Invoke(&view_, &renderer);
  EXPECT_EQ(view_.reloads, 1);
  // One that keeps ending is given up rather than reloaded for ever.
  for (int i = 0; i < 5; ++i) view_.failed.handler->Invoke(&view_, &renderer);
  EXPECT_EQ(view_.reloads, 3);

  FailedArgs browser;
  browser.kind = COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED;
  view_.failed.handler->Invoke(&view_, &browser);
  EXPECT_EQ(restarts_, 1);
}

}  // namespace
