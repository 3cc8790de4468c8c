#include "shell/win32/toast_runtime.h"

#include <roapi.h>
#include <winstring.h>

#include <fmt/format.h>

#include "os/win32/wide.h"

namespace shell::win32 {
namespace {

using tarvel::os::win32::narrow;
using tarvel::os::win32::widen;

// Windows caps a toast's group and tag at 64 characters.
constexpr size_t kGroupMost = 64;

std::string failed(const char* what, HRESULT hr) {
  return fmt::format("{} (0x{:08x})", what, static_cast<unsigned long>(hr));
}

class HString {
 public:
  explicit HString(const std::wstring& text) {
    if (FAILED(WindowsCreateString(text.c_str(), static_cast<UINT32>(text.size()), &h_))) h_ = nullptr;
  }
  ~HString() {
    if (h_) WindowsDeleteString(h_);
  }
  HString(const HString&) = delete;
  HString& operator=(const HString&) = delete;
  HSTRING get() const { return h_; }

 private:
  HSTRING h_ = nullptr;
};

std::string take(HSTRING h) {
  UINT32 length = 0;
  const wchar_t* raw = WindowsGetStringRawBuffer(h, &length);
  std::string out = raw ? narrow(std::wstring_view(raw, length)) : std::string();
  if (h) WindowsDeleteString(h);
  return out;
}

// A toast event's handler: free-threaded (agile), so Windows calls it on its own threads.
template <typename Interface, typename Args>
class EventHandler final : public Unknown<Interface, true> {
 public:
  using Fn = std::function<void(Args*)>;
  static ComPtr<Interface> make(Fn fn) {
    ComPtr<Interface> out;
    *out.put() = new EventHandler(std::move(fn));
    return out;
  }
  HRESULT STDMETHODCALLTYPE Invoke(abi::IToastNotification*, Args* args) override {
    try {
      fn_(args);
    } catch (...) {
    }
    return S_OK;
  }

 private:
  explicit EventHandler(Fn fn) : fn_(std::move(fn)) {}
  Fn fn_;
};

}  // namespace

std::expected<ToastRuntime, std::string> ToastRuntime::open(const std::string& user_model_id) {
  ToastRuntime r;
  ComPtr<abi::IToastNotificationManagerStatics> manager;
  const HString manager_class(L"Windows.UI.Notifications.ToastNotificationManager");
  HRESULT hr = RoGetActivationFactory(manager_class.get(), abi::IToastNotificationManagerStatics::iid,
                                      reinterpret_cast<void**>(manager.put()));
  if (FAILED(hr)) return std::unexpected(failed("RoGetActivationFactory", hr));
  const HString id(widen(user_model_id));
  hr = manager->CreateToastNotifierWithId(id.get(), r.notifier_.put());
  if (FAILED(hr)) return std::unexpected(failed("CreateToastNotifierWithId", hr));
  const HString toast_class(L"Windows.UI.Notifications.ToastNotification");
  hr = RoGetActivationFactory(toast_class.get(), abi::IToastNotificationFactory::iid,
                              reinterpret_cast<void**>(r.factory_.put()));
  if (FAILED(hr)) return std::unexpected(failed("RoGetActivationFactory", hr));
  return r;
}

std::expected<void, std::string> ToastRuntime::show(const std::string& xml, const std::string& group,
                                                    ToastEvents events) {
  ComPtr<IInspectable> document;
  const HString document_class(L"Windows.Data.Xml.Dom.XmlDocument");
  HRESULT hr = RoActivateInstance(document_class.get(), document.put());
  if (FAILED(hr)) return std::unexpected(failed("no XML document", hr));
  auto io = document.as<abi::IXmlDocumentIO>();
  auto content = document.as<abi::IXmlDocument>();
  if (!io || !content) return std::unexpected(std::string("the XML document lacks its interfaces"));
  const HString text(widen(xml));
  hr = io->LoadXml(text.get());
  if (FAILED(hr)) return std::unexpected(failed("the toast's XML was refused", hr));

  ComPtr<abi::IToastNotification> toast;
  hr = factory_->CreateToastNotification(content.get(), toast.put());
  if (FAILED(hr)) return std::unexpected(failed("the toast could not be made", hr));
  const std::wstring group_name = widen(group);
  if (!group_name.empty() && group_name.size() <= kGroupMost) {
    if (auto grouped = toast.as<abi::IToastNotification2>()) {
      const HString g(group_name);
      grouped->put_Group(g.get());
    }
  }
  EventRegistrationToken token{};
  auto on_activated = EventHandler<abi::ToastActivatedHandler, IInspectable>::make(
      [fn = std::move(events.activated)](IInspectable* args) {
        ComPtr<abi::IToastActivatedEventArgs> activated;
        if (!args || FAILED(args->QueryInterface(abi::IToastActivatedEventArgs::iid,
                                                 reinterpret_cast<void**>(activated.put())))) {
          return;
        }
        HSTRING arguments = nullptr;
        if (SUCCEEDED(activated->get_Arguments(&arguments))) fn(take(arguments));
      });
  hr = toast->add_Activated(on_activated.get(), &token);
  if (FAILED(hr)) return std::unexpected(failed("the toast's clicks cannot be heard", hr));
  auto on_dismissed = EventHandler<abi::ToastDismissedHandler, abi::IToastDismissedEventArgs>::make(
      [fn = std::move(events.dismissed_by_user)](abi::IToastDismissedEventArgs* args) {
        abi::ToastDismissalReason reason{};
        if (args && SUCCEEDED(args->get_Reason(&reason)) && reason == abi::ToastDismissalReason::UserCanceled) fn();
      });
  toast->add_Dismissed(on_dismissed.get(), &token);
  hr = notifier_->Show(toast.get());
  if (FAILED(hr)) return std::unexpected(failed("the toast was not shown", hr));
  return {};
}

std::expected<abi::NotificationSetting, std::string> ToastRuntime::setting() const {
  abi::NotificationSetting value{};
  const HRESULT hr = notifier_->get_Setting(&value);
  if (FAILED(hr)) return std::unexpected(failed("the notification setting could not be read", hr));
  return value;
}

}  // namespace shell::win32
