#pragma once
// Desktop notifications with action buttons grouped in categories, user data carried back with
// the user's response, and a response handler called on the manager's own thread. Linux
// (shell/linux/notifications.cpp): the session's org.freedesktop.Notifications server. Windows
// (shell/win32/notifications.cpp): toasts for the application's user model id, or balloons on
// the tray icon where Windows gives no toasts.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

struct NotificationAction {
  std::string id;
  std::string label;
  // Not empty: a text field goes with the button (shown empty with this hint), and the response
  // carries what was typed. Where the system has no text field in notifications the button is
  // left out; clicking the notification still opens it.
  std::string input_placeholder;
};

// A set of buttons a notification can name; only registered categories have buttons.
struct NotificationCategory {
  std::string id;
  std::vector<NotificationAction> actions;
};

using NotificationData = std::map<std::string, std::string>;

struct Notification {
  std::string title;
  std::string body;  // plain text; escaped (shell/markup.h) for servers that read markup
  std::string thread;  // grouping key; empty for none
  std::optional<std::string> category;
  NotificationData user_data;
};

struct NotificationResponse {
  enum class Kind {
    Default,  // the notification itself was clicked
    Dismiss,  // the user closed it
    Action,   // a button of its category: `action` is the button's id
  };
  Kind kind = Kind::Default;
  std::string action;
  NotificationData user_data;
  std::string text;  // what was typed, for an action with a text field
};

class NotificationManager {
 public:
  using ResponseHandler = std::function<void(const NotificationResponse&)>;
  template <typename T>
  using Done = std::function<void(std::expected<T, std::string>)>;

  // `identifier` is the application's id (its desktop entry name), `app_name` its display name.
  NotificationManager(std::string identifier, std::string app_name);
  ~NotificationManager();
  NotificationManager(const NotificationManager&) = delete;
  NotificationManager& operator=(const NotificationManager&) = delete;

  // Connects to the session bus, starts the manager's thread and listens for responses. Fails
  // when there is no session bus; a missing notification server is not a failure here (one may
  // start later, or be started by the bus on the first notification).
  // Windows: starts the manager's thread, opens the toast notifier (or settles for balloons) and
  // registers the activator class; fails only when called twice.
  std::expected<void, std::string> register_categories(ResponseHandler handler,
                                                       std::vector<NotificationCategory> categories);

  // Any thread: sends in the background; `done` runs on the manager's thread with the server's
  // id for the notification or the error. Never called once the manager is being destroyed.
  void send(Notification notification, Done<std::uint32_t> done);

  // Any thread, blocking briefly: whether notifications can be shown, i.e. whether a server
  // answers (false when none is running); an error when the question itself fails.
  std::expected<bool, std::string> permission() const;

  // The first-time request: asks the server once, in the background. There is nothing to grant
  // on this system; it fails when no server answers.
  void request_permission(Done<bool> done);

  // Linux: the vendor hint carrying the grouping key: "x-<app name in lower case>-thread".
  std::string thread_hint() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace shell
