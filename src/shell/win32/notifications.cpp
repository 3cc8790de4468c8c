// Notifications on Windows: toasts through the Windows Runtime's ToastNotificationManager for the
// application's user model id, with clicks heard both from the toast's own events (while it is on
// screen) and from the activator class (the Action Center, and clicks after a restart). Where
// Windows gives no toasts (RoGetActivationFactory fails; always under Wine) notifications become
// balloons on the tray icon, without buttons.
//
// Everything runs on the manager's own thread, in the multi-threaded apartment: toast calls,
// `done`, the response handler. Toast events and activator calls arrive on Windows' threads and
// are handed to it.
#include <windows.h>
#include <objbase.h>
#include <roapi.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "os/win32/wide.h"
#include "shell/log.h"
#include "shell/notifications.h"
#include "shell/random.h"
#include "shell/toast_content.h"
#include "shell/win32/app_identity.h"
#include "shell/win32/notification_activator.h"
#include "shell/win32/toast_runtime.h"
#include "shell/win32/tray_balloon.h"

namespace shell {
namespace {

using tarvel::os::win32::narrow;
using tarvel::os::win32::widen;
namespace abi = win32::abi;

constexpr const char* kTarget = "shell::notifications";
constexpr auto kQueryWait = std::chrono::seconds(5);
constexpr size_t kRemembered = 512;  // answered toasts kept to know a second report of a click

std::string hresult_text(HRESULT hr) { return fmt::format("0x{:08x}", static_cast<unsigned long>(hr)); }

}  // namespace

// Shared with Windows' callbacks, which may outlive the manager: they hold it weakly.
struct NotificationState : std::enable_shared_from_this<NotificationState> {
  std::string identifier;
  NotificationManager::ResponseHandler handler;
  std::vector<NotificationCategory> categories;

  std::thread thread;
  std::mutex lock;
  std::condition_variable wake;
  std::deque<std::function<void()>> jobs;
  bool stopping = false;
  std::atomic<bool> closing{false};

  // The manager's thread only.
  std::optional<win32::ToastRuntime> toasts;  // none: balloons
  std::unique_ptr<win32::NotificationActivator> activator;
  std::set<std::string> answered;
  std::deque<std::string> answered_order;
  std::uint32_t sent = 0;

  std::mutex balloon_lock;
  NotificationData balloon_data;  // the balloon shown last

  void post(std::function<void()> job) {
    {
      std::lock_guard guard(lock);
      if (stopping) return;
      jobs.push_back(std::move(job));
    }
    wake.notify_one();
  }

  void run() {
    const HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock guard(lock);
        wake.wait(guard, [&] { return stopping || !jobs.empty(); });
        if (jobs.empty()) break;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      try {
        job();
      } catch (const std::exception& e) {
        log::error(kTarget, "notification work failed: {}", e.what());
      }
    }
    activator.reset();
    toasts.reset();
    if (SUCCEEDED(init)) CoUninitialize();
  }

  void respond(const NotificationResponse& response) {
    if (closing || !handler) return;
    try {
      handler(response);
    } catch (const std::exception& e) {
      log::error(kTarget, "notification response handler failed: {}", e.what());
    } catch (...) {
      log::error(kTarget, "notification response handler failed");
    }
  }

  // Windows' report of a click on a toast, from its event (without the text fields) or its
  // activator; the same click reported twice is answered once, and arguments this side did not
  // write not at all.
  void activated(const std::string& arguments, const NotificationData& inputs) {
    auto activation = toast_activation(arguments, categories, inputs);
    if (!activation) {
      log::debug(kTarget, "ignored a toast activation with arguments not of ours");
      return;
    }
    if (!answered.insert(activation->toast_id).second) return;
    answered_order.push_back(activation->toast_id);
    if (answered_order.size() > kRemembered) {
      answered.erase(answered_order.front());
      answered_order.pop_front();
    }
    respond(activation->response);
  }

  void dismissed(const std::string& toast_id, NotificationData user_data) {
    if (answered.contains(toast_id)) return;
    respond(NotificationResponse{NotificationResponse::Kind::Dismiss, {}, std::move(user_data)});
  }

  void balloon_clicked() {
    NotificationResponse response;
    {
      std::lock_guard guard(balloon_lock);
      response.user_data = balloon_data;
    }
    respond(response);
  }

  // ---- the manager's thread

  void start() {
    auto runtime = win32::ToastRuntime::open(identifier);
    if (runtime) {
      toasts = std::move(*runtime);
    } else {
      static std::once_flag told;
      std::call_once(told, [&] {
        log::warn(kTarget, "toast notifications are not available ({}); notifications show as tray balloons",
                  runtime.error());
      });
    }
    const auto& identity = win32::app_identity();
    if (!identity.activator.empty()) {
      std::weak_ptr<NotificationState> weak = weak_from_this();
      auto made = win32::NotificationActivator::register_class(
          identity.activator, [weak](std::string arguments, NotificationData inputs) {
            if (auto self = weak.lock()) {
              self->post([self, arguments = std::move(arguments), inputs = std::move(inputs)] {
                self->activated(arguments, inputs);
              });
            }
          });
      if (made) {
        activator = std::move(*made);
      } else {
        log::warn(kTarget, "clicks on notifications in the Action Center will not reach this program: {}", made.error());
      }
    }
    std::weak_ptr<NotificationState> weak = weak_from_this();
    win32::on_balloon_click([weak] {
      if (auto self = weak.lock()) self->post([self] { self->balloon_clicked(); });
    });
  }

  std::expected<std::uint32_t, std::string> show(const Notification& n) {
    const std::uint32_t id = ++sent;
    if (!toasts) {
      if (!win32::show_balloon(n.title, n.body)) {
        return std::unexpected(std::string("the tray icon could not show the notification"));
      }
      std::lock_guard guard(balloon_lock);
      balloon_data = n.user_data;
      return id;
    }
    const std::string toast_id = random_hex(8);
    auto xml = toast_xml(toast_id, n, categories);
    if (!xml) return std::unexpected(xml.error());
    std::weak_ptr<NotificationState> weak = weak_from_this();
    win32::ToastEvents events;
    events.activated = [weak](std::string arguments) {
      if (auto self = weak.lock()) self->post([self, arguments = std::move(arguments)] { self->activated(arguments, {}); });
    };
    events.dismissed_by_user = [weak, toast_id, data = n.user_data] {
      if (auto self = weak.lock()) self->post([self, toast_id, data] { self->dismissed(toast_id, data); });
    };
    if (auto shown = toasts->show(*xml, n.thread, std::move(events)); !shown) return std::unexpected(shown.error());
    return id;
  }

  std::expected<bool, std::string> permitted() const {
    if (!toasts) return win32::balloon_available();
    auto setting = toasts->setting();
    if (!setting) return std::unexpected(setting.error());
    return *setting == abi::NotificationSetting::Enabled;
  }

  void stop() {
    closing = true;
    win32::on_balloon_click({});
    {
      std::lock_guard guard(lock);
      stopping = true;
    }
    wake.notify_one();
    if (thread.joinable()) thread.join();
  }
};

struct NotificationManager::Impl {
  std::shared_ptr<NotificationState> state = std::make_shared<NotificationState>();
  std::string app_name;
  ~Impl() { state->stop(); }
};

NotificationManager::NotificationManager(std::string identifier, std::string app_name)
    : impl_(std::make_unique<Impl>()) {
  impl_->state->identifier = std::move(identifier);
  impl_->app_name = std::move(app_name);
}

NotificationManager::~NotificationManager() = default;

std::expected<void, std::string> NotificationManager::register_categories(ResponseHandler handler,
                                                                          std::vector<NotificationCategory> categories) {
  auto& s = *impl_->state;
  if (s.thread.joinable()) return std::unexpected(std::string("already registered"));
  s.handler = std::move(handler);
  s.categories = std::move(categories);
  std::promise<void> started;
  auto ready = started.get_future();
  s.post([&s, &started] {
    s.start();
    started.set_value();
  });
  s.thread = std::thread([&s] { s.run(); });
  ready.wait();
  return {};
}

void NotificationManager::send(Notification notification, Done<std::uint32_t> done) {
  auto& s = *impl_->state;
  if (!s.thread.joinable()) {
    if (done) done(std::unexpected(std::string("notifications are not registered")));
    return;
  }
  s.post([&s, notification = std::move(notification), done = std::move(done)] {
    auto shown = s.show(notification);
    if (!s.closing && done) done(std::move(shown));
  });
}

std::expected<bool, std::string> NotificationManager::permission() const {
  auto& s = *impl_->state;
  if (!s.thread.joinable()) return std::unexpected(std::string("notifications are not registered"));
  auto answer = std::make_shared<std::promise<std::expected<bool, std::string>>>();
  auto future = answer->get_future();
  s.post([&s, answer] { answer->set_value(s.permitted()); });
  if (future.wait_for(kQueryWait) != std::future_status::ready) {
    return std::unexpected(std::string("the notification thread did not answer"));
  }
  return future.get();
}

// Windows asks the user nothing before an application's first toast (the choice is in its
// settings afterwards): the request only reports what holds now.
void NotificationManager::request_permission(Done<bool> done) {
  auto& s = *impl_->state;
  if (!s.thread.joinable()) {
    if (done) done(std::unexpected(std::string("notifications are not registered")));
    return;
  }
  s.post([&s, done = std::move(done)] {
    auto permitted = s.permitted();
    if (permitted && !*permitted) {
      permitted = std::unexpected(std::string(s.toasts ? "notifications are turned off for this application in Windows' settings"
                                                       : "there is no tray icon to show notifications on"));
    }
    if (!s.closing && done) done(std::move(permitted));
  });
}

// Vendor hints are the freedesktop servers'; toasts group by the notification's group instead.
std::string NotificationManager::thread_hint() const { return {}; }

}  // namespace shell
