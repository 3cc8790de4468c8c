#pragma once
// The Windows Runtime's toasts for one application user model id: its notifier, XML documents
// and toast objects with their Activated and Dismissed events. Called on one thread of the
// multi-threaded apartment.
#include <expected>
#include <functional>
#include <string>

#include "shell/win32/com.h"
#include "shell/win32/sdk/toast_abi.h"

namespace shell::win32 {

struct ToastEvents {
  std::function<void(std::string arguments)> activated;  // Windows' threads
  std::function<void()> dismissed_by_user;               // Windows' threads; not for time-outs
};

class ToastRuntime {
 public:
  // Fails with the HRESULT where Windows has no toasts (RoGetActivationFactory).
  static std::expected<ToastRuntime, std::string> open(const std::string& user_model_id);

  // Shows the toast of `xml`, grouped under `group` when it is short enough to be a group name.
  std::expected<void, std::string> show(const std::string& xml, const std::string& group, ToastEvents events);

  std::expected<abi::NotificationSetting, std::string> setting() const;

 private:
  ComPtr<abi::IToastNotifier> notifier_;
  ComPtr<abi::IToastNotificationFactory> factory_;
};

}  // namespace shell::win32
