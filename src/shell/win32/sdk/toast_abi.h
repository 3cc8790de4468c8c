#pragma once
// The few Windows Runtime and COM interfaces of toast notifications the notification backend
// calls, declared here because mingw-w64 has no windows.ui.notifications.h,
// windows.data.xml.dom.h nor notificationactivationcallback.h, and the Windows SDK's own cannot be
// compiled by GCC. Each interface lists every method of its vtable in the SDK's order (the ones
// not called take opaque pointers), with the SDK's calling convention;
// tests/native/win/toast_abi_check.py checks names, order, parameter counts, IIDs and enum values
// against the restored SDK headers on every Windows build.
#include <windows.h>
#include <eventtoken.h>
#include <inspectable.h>
#include <winstring.h>

#include <cstdint>

namespace shell::win32::abi {

// An IID from its registry spelling, at compile time.
consteval IID guid(const char (&s)[37]) {
  auto hex = [&](int at, int digits) {
    std::uint64_t v = 0;
    for (int i = 0; i < digits; ++i) {
      const char c = s[at + i];
      v = v * 16 + static_cast<std::uint64_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return v;
  };
  IID id{};
  id.Data1 = static_cast<unsigned long>(hex(0, 8));
  id.Data2 = static_cast<unsigned short>(hex(9, 4));
  id.Data3 = static_cast<unsigned short>(hex(14, 4));
  id.Data4[0] = static_cast<unsigned char>(hex(19, 2));
  id.Data4[1] = static_cast<unsigned char>(hex(21, 2));
  for (int i = 0; i < 6; ++i) id.Data4[2 + i] = static_cast<unsigned char>(hex(24 + 2 * i, 2));
  return id;
}

enum class NotificationSetting : int {
  Enabled = 0,
  DisabledForApplication = 1,
  DisabledForUser = 2,
  DisabledByGroupPolicy = 3,
  DisabledByManifest = 4,
};

enum class ToastDismissalReason : int {
  UserCanceled = 0,
  ApplicationHidden = 1,
  TimedOut = 2,
};

struct NOTIFICATION_USER_INPUT_DATA {
  LPCWSTR Key;
  LPCWSTR Value;
};

struct IXmlDocument;
struct IToastNotification;

struct IXmlDocumentIO : public IInspectable {
  static constexpr IID iid = guid("6cd0e74e-ee65-4489-9ebf-ca43e87ba637");
  virtual HRESULT STDMETHODCALLTYPE LoadXml(HSTRING xml) = 0;
  virtual HRESULT STDMETHODCALLTYPE LoadXmlWithSettings(HSTRING xml, IInspectable* loadSettings) = 0;
  virtual HRESULT STDMETHODCALLTYPE SaveToFileAsync(IInspectable* file, IInspectable** asyncInfo) = 0;
};

// Only passed on; never called.
struct IXmlDocument : public IInspectable {
  static constexpr IID iid = guid("f7f3a506-1e87-42d6-bcfb-b8c809fa5494");
};

struct IToastActivatedEventArgs : public IInspectable {
  static constexpr IID iid = guid("e3bf92f3-c197-436f-8265-0625824f8dac");
  virtual HRESULT STDMETHODCALLTYPE get_Arguments(HSTRING* value) = 0;
};

struct IToastDismissedEventArgs : public IInspectable {
  static constexpr IID iid = guid("3f89d935-d9cb-4538-a0f0-ffe7659938f8");
  virtual HRESULT STDMETHODCALLTYPE get_Reason(ToastDismissalReason* value) = 0;
};

// TypedEventHandler<ToastNotification, Object>
struct ToastActivatedHandler : public IUnknown {
  static constexpr IID iid = guid("ab54de2d-97d9-5528-b6ad-105afe156530");
  virtual HRESULT STDMETHODCALLTYPE Invoke(IToastNotification* sender, IInspectable* args) = 0;
};

// TypedEventHandler<ToastNotification, ToastDismissedEventArgs>
struct ToastDismissedHandler : public IUnknown {
  static constexpr IID iid = guid("61c2402f-0ed0-5a18-ab69-59f4aa99a368");
  virtual HRESULT STDMETHODCALLTYPE Invoke(IToastNotification* sender, IToastDismissedEventArgs* args) = 0;
};

struct IToastNotification : public IInspectable {
  static constexpr IID iid = guid("997e2675-059e-4e60-8b06-1760917c8b80");
  virtual HRESULT STDMETHODCALLTYPE get_Content(IXmlDocument** value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ExpirationTime(IInspectable* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ExpirationTime(IInspectable** value) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_Dismissed(ToastDismissedHandler* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_Dismissed(EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_Activated(ToastActivatedHandler* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_Activated(EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_Failed(IUnknown* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_Failed(EventRegistrationToken token) = 0;
};

struct IToastNotification2 : public IInspectable {
  static constexpr IID iid = guid("9dfb9fd1-143a-490e-90bf-b9fba7132de7");
  virtual HRESULT STDMETHODCALLTYPE put_Tag(HSTRING value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Tag(HSTRING* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Group(HSTRING value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Group(HSTRING* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_SuppressPopup(boolean value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_SuppressPopup(boolean* value) = 0;
};

struct IToastNotificationFactory : public IInspectable {
  static constexpr IID iid = guid("04124b20-82c6-4229-b109-fd9ed4662b53");
  virtual HRESULT STDMETHODCALLTYPE CreateToastNotification(IXmlDocument* content, IToastNotification** value) = 0;
};

struct IToastNotifier : public IInspectable {
  static constexpr IID iid = guid("75927b93-03f3-41ec-91d3-6e5bac1b38e7");
  virtual HRESULT STDMETHODCALLTYPE Show(IToastNotification* notification) = 0;
  virtual HRESULT STDMETHODCALLTYPE Hide(IToastNotification* notification) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Setting(NotificationSetting* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE AddToSchedule(IInspectable* scheduledToast) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveFromSchedule(IInspectable* scheduledToast) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetScheduledToastNotifications(IInspectable** result) = 0;
};

struct IToastNotificationManagerStatics : public IInspectable {
  static constexpr IID iid = guid("50ac103f-d235-4598-bbef-98fe4d1a3ad4");
  virtual HRESULT STDMETHODCALLTYPE CreateToastNotifier(IToastNotifier** result) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateToastNotifierWithId(HSTRING applicationId, IToastNotifier** result) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetTemplateContent(int type, IXmlDocument** result) = 0;
};

// What Windows calls for a click on a toast that reached the Action Center, or came after the
// program had ended (COM then starts it).
struct INotificationActivationCallback : public IUnknown {
  static constexpr IID iid = guid("53e31837-6600-4a81-9395-75cffe746f94");
  virtual HRESULT STDMETHODCALLTYPE Activate(LPCWSTR appUserModelId, LPCWSTR invokedArgs,
                                             const NOTIFICATION_USER_INPUT_DATA* data, ULONG count) = 0;
};

}  // namespace shell::win32::abi
