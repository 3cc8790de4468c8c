// Notifications on Windows: not written yet (toasts, or balloons where toasts fail, are to
// come). Setting up succeeds, as on Linux while no notification server runs, and says once that
// nothing will show; everything that would show or ask something fails with that reason. With
// no manager thread here, `done` is called on the calling thread before the call returns.
#include <mutex>

#include "shell/log.h"
#include "shell/notifications.h"

namespace shell {
namespace {

constexpr const char* kUnavailable = "notifications are not available on Windows yet";

std::unexpected<std::string> unavailable() { return std::unexpected(std::string(kUnavailable)); }

}  // namespace

struct NotificationManager::Impl {
  std::string identifier;
  std::string app_name;
};

NotificationManager::NotificationManager(std::string identifier, std::string app_name)
    : impl_(std::make_unique<Impl>(Impl{std::move(identifier), std::move(app_name)})) {}

NotificationManager::~NotificationManager() = default;

std::expected<void, std::string> NotificationManager::register_categories(ResponseHandler,
                                                                          std::vector<NotificationCategory>) {
  static std::once_flag told;
  std::call_once(told, [] { log::warn("shell::notifications", "{}", kUnavailable); });
  return {};
}

void NotificationManager::send(Notification, Done<std::uint32_t> done) {
  if (done) done(unavailable());
}

std::expected<bool, std::string> NotificationManager::permission() const { return unavailable(); }

void NotificationManager::request_permission(Done<bool> done) {
  if (done) done(unavailable());
}

// Vendor hints are the freedesktop servers'; there is none to name here.
std::string NotificationManager::thread_hint() const { return {}; }

}  // namespace shell
