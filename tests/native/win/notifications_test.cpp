// Notifications on Windows under Wine: Wine has no toasts, so the tray balloon stands in (taken
// and said once; a balloon's click is the notification's click, with its user data, and becomes
// notification://open for the page); the activator class Windows calls for clicks from the
// Action Center, reached through COM; the identity Windows needs (the shortcut and the class's
// server entry); and that a program COM starts for a click takes no link.
#include <windows.h>
#include <io.h>
#include <objbase.h>
#include <shellapi.h>
#include <propkey.h>
#include <shobjidl.h>
#include <msxml2.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "config.h"
#include "lib.h"
#include "fake_app.h"
#include "notify.h"
#include "os/win32/wide.h"
#include "shell/deep_links.h"
#include "shell/log.h"
#include "shell/main_loop.h"
#include "shell/main_thread.h"
#include "shell/notifications.h"
#include "shell/toast_content.h"
#include "shell/tray_icon.h"
#include "shell/win32/app_identity.h"
#include "shell/win32/registry.h"
#include "shell/win32/sdk/toast_abi.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell::NotificationResponse;
using Kind = NotificationResponse::Kind;

constexpr UINT kTrayMessage = WM_APP + 2;  // as the tray icon asks the shell to send
constexpr const char* kActivator = "{4CF6D0A2-00C3-48E1-B2E2-2B6462234335}";

// Standard error into a file while it lives.
class StderrCapture {
 public:
  StderrCapture() : path_(fs::temp_directory_path() / ("notify-log-" + std::to_string(GetCurrentProcessId()))) {
    static const bool logger = (shell::log::init(tarvel::kDefaultLogFilter, nullptr, nullptr), true);
    (void)logger;
    std::fflush(stderr);
    saved_ = _dup(2);
    const int fd = _wopen(path_.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, 0600);
    _dup2(fd, 2);
    _close(fd);
  }
  ~StderrCapture() {
    std::fflush(stderr);
    _dup2(saved_, 2);
    _close(saved_);
    std::fputs(text().c_str(), stderr);
    fs::remove(path_);
  }
  std::string text() const {
    std::fflush(stderr);
    std::ifstream in(path_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  size_t count(const std::string& part) const {
    const std::string all = text();
    size_t n = 0;
    for (size_t at = all.find(part); at != std::string::npos; at = all.find(part, at + 1)) ++n;
    return n;
  }

 private:
  fs::path path_;
  int saved_ = -1;
};

// The responses the manager hands over, waited for from the test's thread.
class Responses {
 public:
  shell::NotificationManager::ResponseHandler handler() {
    return [this](const NotificationResponse& r) {
      std::lock_guard guard(lock_);
      seen_.push_back(r);
      changed_.notify_all();
    };
  }
  // Waits for `count` responses while the main thread's work runs (balloon clicks pass there).
  bool wait_for(size_t count) {
    return testsupport::pump_until([&] { return size() >= count; });
  }
  size_t size() const {
    std::lock_guard guard(lock_);
    return seen_.size();
  }
  NotificationResponse at(size_t i) const {
    std::lock_guard guard(lock_);
    return seen_.at(i);
  }

 private:
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::vector<NotificationResponse> seen_;
};

shell::Image square(int side) {
  shell::Image image;
  image.width = image.height = side;
  for (int i = 0; i < side * side; ++i) image.rgba.insert(image.rgba.end(), {200, 20, 20, 255});
  return image;
}

std::expected<std::uint32_t, std::string> send_and_wait(shell::NotificationManager& m, shell::Notification n) {
  std::promise<std::expected<std::uint32_t, std::string>> sent;
  auto result = sent.get_future();
  m.send(std::move(n), [&sent](auto r) { sent.set_value(std::move(r)); });
  if (result.wait_for(10s) != std::future_status::ready) return std::unexpected(std::string("no answer"));
  return result.get();
}

shell::Notification waiting(std::string session, std::optional<std::string> request) {
  tarvel::notify::Request r{"Claude wants to run Bash", "npm test & <more>", std::move(session), std::move(request), true};
  return tarvel::notify::notification_for(r);
}

class BalloonFallback : public ::testing::Test {
 protected:
  void SetUp() override {
    shell::mark_main_thread();
    shell::TrayIconOptions options;
    options.id = "main";
    options.tooltip = "Test";
    options.image = square(16);
    auto icon = shell::TrayIcon::create(std::move(options));
    ASSERT_TRUE(icon) << icon.error();
    icon_ = *icon;
    window_ = FindWindowExW(nullptr, nullptr, L"ShellTrayWindow", nullptr);
    ASSERT_NE(window_, nullptr);
  }
  void TearDown() override { icon_.reset(); }

  // What the shell sends when the user clicks the icon's balloon (version 4).
  void user_clicks_balloon() {
    const std::string& name = icon_->bus_name();
    const UINT id = static_cast<UINT>(std::stoul(name.substr(name.rfind('-') + 1)));
    PostMessageW(window_, kTrayMessage, 0, MAKELPARAM(NIN_BALLOONUSERCLICK, id));
  }

  std::shared_ptr<shell::TrayIcon> icon_;
  HWND window_ = nullptr;
};

// First in this program: the fallback is said once per process, whatever number of managers.
TEST_F(BalloonFallback, IsTakenWhereWindowsHasNoToastsAndSaidOnce) {
  StderrCapture log;
  Responses responses;
  for (int i = 0; i < 2; ++i) {
    shell::NotificationManager manager(tarvel::kIdentifier, tarvel::kProductName);
    ASSERT_TRUE(manager.register_categories(responses.handler(), tarvel::notify::categories()));
    const auto permitted = manager.permission();
    ASSERT_TRUE(permitted) << permitted.error();
    EXPECT_TRUE(*permitted) << "balloons can show while the tray icon exists";
  }
  EXPECT_EQ(log.count("toast notifications are not available (RoGetActivationFactory (0x80040154)); "
                      "notifications show as tray balloons"),
            1u)
      << log.text();
  const std::string line = log.text().substr(0, log.text().find('\n'));
  EXPECT_NE(line.find("WARN"), std::string::npos) << line;
}

TEST_F(BalloonFallback, TheLastBalloonsClickIsItsNotificationsClickWithItsData) {
  Responses responses;
  shell::NotificationManager manager(tarvel::kIdentifier, tarvel::kProductName);
  ASSERT_TRUE(manager.register_categories(responses.handler(), tarvel::notify::categories()));
  // Longer than a balloon takes, with a pair at the cut: cut, never refused.
  auto first = waiting("session-1", "request-1");
  first.title = std::string(62, 't') + "🙂";
  first.body = std::string(400, 'b');
  ASSERT_TRUE(send_and_wait(manager, first));
  ASSERT_TRUE(send_and_wait(manager, waiting("session-2 é", "request-2")));
  user_clicks_balloon();
  ASSERT_TRUE(responses.wait_for(1));
  EXPECT_EQ(responses.at(0).kind, Kind::Default);
  EXPECT_EQ(responses.at(0).user_data,
            (shell::NotificationData{{"sessionId", "session-2 é"}, {"requestId", "request-2"}}));

  // Without the tray icon there is nowhere to show one.
  icon_.reset();
  const auto permitted = manager.permission();
  ASSERT_TRUE(permitted);
  EXPECT_FALSE(*permitted);
  const auto sent = send_and_wait(manager, waiting("session-3", std::nullopt));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "the tray icon could not show the notification");
}

TEST_F(BalloonFallback, ABalloonsClickBecomesNotificationOpenForThePage) {
  testsupport::FakeApp app;
  tarvel::notify::Notifier notifier;
  notifier.init(app);
  ASSERT_TRUE(notifier.ready());
  EXPECT_EQ(notifier.permission(), shell::Json(true));
  EXPECT_TRUE(notifier.notify_waiting({"Waiting", "a question", "session-9", "request-9", true}).is_null());
  // The click is handed to the manager's thread behind the send, so it finds the balloon shown.
  user_clicks_balloon();
  ASSERT_TRUE(testsupport::pump_until([&] { return !app.payloads(tarvel::notify::kOpenEvent).empty(); }))
      << app.dump();
  EXPECT_EQ(app.payloads(tarvel::notify::kOpenEvent), std::vector<shell::Json>{shell::Json("session-9")});
  EXPECT_TRUE(app.payloads(tarvel::notify::kActionEvent).empty());
}

// The activator class as Windows reaches it: through COM, with the arguments of a button.
class Activator : public ::testing::Test {
 protected:
  void SetUp() override {
    shell::mark_main_thread();
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    program_ = self;
    // As the program's main thread has it when it claims the identity.
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    shell::win32::claim_app_identity({tarvel::kIdentifier, kActivator, tarvel::kProductName}, program_);
  }

  // The arguments Windows passes for a press on button `action` (none: the toast itself).
  static std::wstring arguments_of(const shell::Notification& n, std::optional<std::string> action) {
    return tarvel::os::win32::widen(shell::toast_arguments("t-" + n.user_data.at("sessionId"), action, n.user_data));
  }

  // Calls the registered class as Windows does: its class object, an instance, Activate. COM
  // calls a local server's class on a thread of the multi-threaded apartment; Wine does not carry
  // the call from another apartment to a class registered by this process (rpcss answers
  // REGDB_E_CLASSNOTREG after a long wait), so the call is made from that apartment, in-process.
  static HRESULT windows_activates(const std::wstring& arguments,
                                   std::vector<shell::win32::abi::NOTIFICATION_USER_INPUT_DATA> inputs = {}) {
    HRESULT hr = E_FAIL;
    std::thread([&] {
      CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      hr = activate(arguments, inputs);
      CoUninitialize();
    }).join();
    return hr;
  }
  static HRESULT activate(const std::wstring& arguments,
                          const std::vector<shell::win32::abi::NOTIFICATION_USER_INPUT_DATA>& inputs) {
    CLSID id{};
    CLSIDFromString(tarvel::os::win32::widen(kActivator).c_str(), &id);
    IClassFactory* factory = nullptr;
    HRESULT hr = CoGetClassObject(id, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(hr)) return hr;
    shell::win32::abi::INotificationActivationCallback* callback = nullptr;
    hr = factory->CreateInstance(nullptr, shell::win32::abi::INotificationActivationCallback::iid,
                                 reinterpret_cast<void**>(&callback));
    factory->Release();
    if (FAILED(hr)) return hr;
    hr = callback->Activate(L"com.brindlex.tarvel", arguments.c_str(), inputs.empty() ? nullptr : inputs.data(),
                            static_cast<ULONG>(inputs.size()));
    callback->Release();
    return hr;
  }

  fs::path program_;
};

TEST_F(Activator, AClickFromTheActionCenterReachesTheHandlerOnce) {
  Responses responses;
  shell::NotificationManager manager(tarvel::kIdentifier, tarvel::kProductName);
  ASSERT_TRUE(manager.register_categories(responses.handler(), tarvel::notify::categories()));
  const auto n = waiting("session-7", "request-7");

  ASSERT_EQ(windows_activates(arguments_of(n, "approve")), S_OK);
  ASSERT_TRUE(responses.wait_for(1));
  EXPECT_EQ(responses.at(0).kind, Kind::Action);
  EXPECT_EQ(responses.at(0).action, "approve");
  EXPECT_EQ(responses.at(0).user_data, n.user_data);

  // The same click reported again (the toast's event and the class both hear it), and
  // arguments that are not ours, give nothing more; the next toast's click does.
  ASSERT_EQ(windows_activates(arguments_of(n, "approve")), S_OK);
  ASSERT_EQ(windows_activates(L"action=open&id=1"), S_OK);
  const auto other = waiting("session-8", std::nullopt);
  ASSERT_EQ(windows_activates(arguments_of(other, std::nullopt)), S_OK);
  ASSERT_TRUE(responses.wait_for(2));
  testsupport::pump_for(100ms);
  ASSERT_EQ(responses.size(), 2u);
  EXPECT_EQ(responses.at(1).kind, Kind::Default);
  EXPECT_EQ(responses.at(1).user_data, other.user_data);
}

// Send on a question's toast: Windows hands the class the text field with the click, and the
// handler gets it as the response's text; the toast's own report, without the field, is not taken
// for the answer.
TEST_F(Activator, SendCarriesTheTextTypedIntoTheToast) {
  Responses responses;
  shell::NotificationManager manager(tarvel::kIdentifier, tarvel::kProductName);
  ASSERT_TRUE(manager.register_categories(responses.handler(), tarvel::notify::categories()));
  shell::Notification n;
  n.category = tarvel::notify::kQuestionCategory;
  n.user_data = {{"sessionId", "session-9"}, {"requestId", "in_question"}};
  ASSERT_EQ(windows_activates(arguments_of(n, "reply")), S_OK);  // no field: nothing
  const std::wstring typed = L"eu-west-1 — «ok» 🙂";
  ASSERT_EQ(windows_activates(arguments_of(n, "reply"), {{L"reply", typed.c_str()}}), S_OK);
  ASSERT_TRUE(responses.wait_for(1));
  testsupport::pump_for(100ms);
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses.at(0).kind, Kind::Action);
  EXPECT_EQ(responses.at(0).action, "reply");
  EXPECT_EQ(responses.at(0).text, tarvel::os::win32::narrow(typed));
  EXPECT_EQ(responses.at(0).user_data, n.user_data);
}

TEST_F(Activator, TheClassesServerAndTheShortcutAreThere) {
  const auto server = shell::registry::get_string(
      std::string("Software\\Classes\\CLSID\\") + kActivator + "\\LocalServer32", "");
  ASSERT_TRUE(server && *server) << (server ? "missing" : server.error());
  EXPECT_EQ(**server, "\"" + tarvel::os::win32::narrow(program_.wstring()) + "\" -ToastActivated");

  const auto link = shell::win32::start_menu_shortcut(tarvel::kProductName);
  ASSERT_TRUE(link) << link.error();
  EXPECT_EQ(link->filename(), fs::path(L"Tarvel.lnk"));
  EXPECT_NE(link->wstring().find(L"Start Menu\\Programs"), std::wstring::npos) << link->wstring();
  ASSERT_TRUE(fs::exists(*link));

  IShellLinkW* shortcut = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                             reinterpret_cast<void**>(&shortcut)),
            S_OK);
  IPersistFile* file = nullptr;
  ASSERT_EQ(shortcut->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)), S_OK);
  ASSERT_EQ(file->Load(link->c_str(), STGM_READ), S_OK);
  wchar_t target[MAX_PATH] = {};
  ASSERT_EQ(shortcut->GetPath(target, MAX_PATH, nullptr, 0), S_OK);
  EXPECT_TRUE(fs::equivalent(fs::path(target), program_)) << fs::path(target).string();
  file->Release();
  shortcut->Release();

  // A shortcut that is there (the installer's) keeps its target.
  const fs::path other = fs::temp_directory_path() / "notify-test-installed.lnk";
  const fs::path installed = fs::temp_directory_path() / "installed-tarvel.exe";
  std::ofstream(installed).put('x');
  fs::remove(other);
  ASSERT_TRUE(shell::win32::ensure_shortcut(other, installed, {tarvel::kIdentifier, kActivator, "x"}));
  ASSERT_TRUE(shell::win32::ensure_shortcut(other, program_, {tarvel::kIdentifier, kActivator, "x"}));
  ASSERT_EQ(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                             reinterpret_cast<void**>(&shortcut)),
            S_OK);
  ASSERT_EQ(shortcut->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)), S_OK);
  ASSERT_EQ(file->Load(other.c_str(), STGM_READ), S_OK);
  ASSERT_EQ(shortcut->GetPath(target, MAX_PATH, nullptr, 0), S_OK);
  EXPECT_TRUE(fs::equivalent(fs::path(target), installed)) << fs::path(target).string();
  file->Release();
  shortcut->Release();
  fs::remove(other);
  fs::remove(installed);
}

TEST_F(Activator, TheShortcutCarriesTheIdentity) {
  if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version")) {
    GTEST_SKIP() << "Wine does not read a shortcut's properties back; docs/windows.md says how to check it by hand";
  }
  const auto link = shell::win32::start_menu_shortcut(tarvel::kProductName);
  ASSERT_TRUE(link) << link.error();
  IPropertyStore* properties = nullptr;
  ASSERT_EQ(SHGetPropertyStoreFromParsingName(link->c_str(), nullptr, GPS_DEFAULT, IID_IPropertyStore,
                                              reinterpret_cast<void**>(&properties)),
            S_OK);
  PROPVARIANT id;
  PropVariantInit(&id);
  ASSERT_EQ(properties->GetValue(PKEY_AppUserModel_ID, &id), S_OK);
  ASSERT_EQ(id.vt, VT_LPWSTR);
  EXPECT_EQ(std::wstring(id.pwszVal), L"com.brindlex.tarvel");
  PropVariantClear(&id);
  const PROPERTYKEY activator_key = {{0x9F4C2855, 0x9F79, 0x4B39, {0xA8, 0xD0, 0xE1, 0xD4, 0x2D, 0xE1, 0xD5, 0xF3}}, 26};
  PROPVARIANT activator;
  PropVariantInit(&activator);
  ASSERT_EQ(properties->GetValue(activator_key, &activator), S_OK);
  ASSERT_EQ(activator.vt, VT_CLSID);
  wchar_t text[40] = {};
  StringFromGUID2(*activator.puuid, text, 40);
  EXPECT_EQ(tarvel::os::win32::narrow(text), kActivator);
  PropVariantClear(&activator);
  properties->Release();
}

TEST(ActivationLaunch, AProgramStartedForANotificationTakesNoLink) {
  shell::DeepLinks links(tarvel::kIdentifier, tarvel::kProductName, {tarvel::kLinkScheme});
  const std::vector<std::vector<std::string>> launches = {
      {"C:\\Tarvel\\tarvel-desktop.exe", "-ToastActivated", "-Embedding"},
      {"C:\\Tarvel\\tarvel-desktop.exe", "-ToastActivated"},
      {"C:\\Tarvel\\tarvel-desktop.exe", "-Embedding"},
  };
  for (const auto& args : launches) EXPECT_FALSE(links.launch_link(args)) << args.back();
  EXPECT_TRUE(links.launch_link({"C:\\Tarvel\\tarvel-desktop.exe", "tarvel://open/x"}));
}

}  // namespace

// The toast's XML as an XML reader reads it (Wine's MSXML here, as Windows' XmlDocument would):
// it loads, and gives back the texts and every activation's arguments as they were made.
TEST(ToastXml, AnXmlReaderReadsTheTextsAndArgumentsBack) {
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
  // mingw-w64 declares IID_IXMLDOMDocument but ships no library defining it.
  constexpr IID kXmlDocumentIid = shell::win32::abi::guid("2933bf81-7b36-11d2-b20e-00c04f983e60");
  constexpr IID kXmlDocument2Iid = shell::win32::abi::guid("2933bf95-7b36-11d2-b20e-00c04f983e60");
  CLSID document_class{};
  ASSERT_EQ(CLSIDFromProgID(L"Msxml2.DOMDocument.3.0", &document_class), S_OK);
  const std::string texts[] = {
      "quotes \" and ' and &amp; and <b>bold</b> & ]]> more",
      "lines\r\none\ntwo\ttab",
      "non-ASCII: é 中文 🙂 — ‘quoted’",
      "%41 = & ; / ? # [ ] ~ +",
  };
  for (const std::string& text : texts) {
    auto n = waiting(text, "request " + text);
    n.title = "Title " + text;
    n.body = text;
    const auto xml = shell::toast_xml("id-1", n, tarvel::notify::categories());
    ASSERT_TRUE(xml) << xml.error();

    IXMLDOMDocument* document = nullptr;
    ASSERT_EQ(CoCreateInstance(document_class, nullptr, CLSCTX_INPROC_SERVER, kXmlDocumentIid,
                               reinterpret_cast<void**>(&document)),
              S_OK);
    document->put_preserveWhiteSpace(VARIANT_TRUE);
    // MSXML 3 reads paths as XSL patterns (counted from 0) unless told XPath.
    IXMLDOMDocument2* document2 = nullptr;
    ASSERT_EQ(document->QueryInterface(kXmlDocument2Iid, reinterpret_cast<void**>(&document2)), S_OK);
    VARIANT language;
    VariantInit(&language);
    language.vt = VT_BSTR;
    language.bstrVal = SysAllocString(L"XPath");
    BSTR property = SysAllocString(L"SelectionLanguage");
    ASSERT_EQ(document2->setProperty(property, language), S_OK);
    SysFreeString(property);
    VariantClear(&language);
    document2->Release();
    BSTR source = SysAllocString(tarvel::os::win32::widen(*xml).c_str());
    VARIANT_BOOL loaded = VARIANT_FALSE;
    ASSERT_EQ(document->loadXML(source, &loaded), S_OK) << *xml;
    SysFreeString(source);
    ASSERT_EQ(loaded, VARIANT_TRUE) << *xml;
    const auto read = [&](const wchar_t* path) -> std::optional<std::string> {
      IXMLDOMNode* node = nullptr;
      BSTR query = SysAllocString(path);
      const HRESULT hr = document->selectSingleNode(query, &node);
      SysFreeString(query);
      if (hr != S_OK || !node) return std::nullopt;
      BSTR value = nullptr;
      node->get_text(&value);
      node->Release();
      std::string out = tarvel::os::win32::narrow(value ? value : L"");
      SysFreeString(value);
      return out;
    };
    // XML readers give line ends as "\n".
    std::string body = text;
    for (size_t at; (at = body.find("\r\n")) != std::string::npos;) body.replace(at, 2, "\n");
    EXPECT_EQ(read(L"/toast/visual/binding/text[1]"), "Title " + body);
    EXPECT_EQ(read(L"/toast/visual/binding/text[2]"), body);
    EXPECT_EQ(read(L"/toast/@launch"), shell::toast_arguments("id-1", std::nullopt, n.user_data));
    EXPECT_EQ(read(L"/toast/actions/action[1]/@content"), "Approve");
    EXPECT_EQ(read(L"/toast/actions/action[1]/@arguments"), shell::toast_arguments("id-1", "approve", n.user_data));
    EXPECT_EQ(read(L"/toast/actions/action[2]/@content"), "Deny");
    EXPECT_EQ(read(L"/toast/actions/action[2]/@arguments"), shell::toast_arguments("id-1", "deny", n.user_data));
    EXPECT_EQ(read(L"/toast/actions/action[2]/@activationType"), "background");
    EXPECT_FALSE(read(L"/toast/actions/action[3]"));
    document->Release();
  }
}
