#pragma once
// Desktop notifications for sessions that wait on the user: the manager slot (filled once, at
// set-up), the permission category with "Approve" and "Deny", and the user's responses turned
// into events for the page.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/commands.h"
#include "shell/notifications.h"

namespace shell {
class App;
}

namespace tarvel::notify {

inline constexpr const char* kTarget = "tarvel_desktop_lib::notify";
inline constexpr const char* kPermissionCategory = "tarvel.permission";
inline constexpr const char* kQuestionCategory = "tarvel.question";
inline constexpr const char* kReplyAction = "reply";
inline constexpr const char* kOpenEvent = "notification://open";
inline constexpr const char* kActionEvent = "notification://action";
inline constexpr const char* kReplyEvent = "notification://reply";
// The setting that keeps agent text out of notifications when false.
inline constexpr const char* kDetailsSetting = "notificationDetails";

// What a notification is about, for the texts it shows when details are kept out.
enum class Kind { Permission, Question, Notice };

// One waiting request, as `notify_waiting` receives it.
struct Request {
  std::string title;
  std::string body;
  std::string session_id;  // empty for a question of the Inbox
  std::optional<std::string> request_id;
  bool actionable = false;
  bool answerable = false;
  Kind kind = Kind::Question;
};

// `tarvel.permission` with (approve, "Approve"), (deny, "Deny"); `tarvel.question` with
// (reply, "Send") and its text field.
std::vector<shell::NotificationCategory> categories();
// Title, body, grouping by session, the permission category when actionable (or the question's
// when answerable) with a request id, and the user data (sessionId, and requestId when given).
// Without `details` the title says only which session waits and for what, and the body carries
// nothing of the request.
shell::Notification notification_for(const Request& request, bool details = true);
// Whether the settings say to show details: anything but `false` does.
bool details_shown(const shell::Json& settings);
// A click emits notification://open (with a session id) and shows the window; a button emits
// notification://action (with both ids), Send notification://reply (with the text); a
// dismissal does nothing.
void respond(shell::App& app, const shell::NotificationResponse& response);

class Notifier {
 public:
  // Set-up: creates and registers the manager; failures are logged, never returned.
  void init(shell::App& app);
  // Sends in the background, or skips while the slot is empty; always null. `details` as the
  // settings say.
  shell::Json notify_waiting(const Request& request, bool details = true);
  // true/false as the manager reports it; null while the slot is empty or when the query fails.
  shell::Json permission() const;
  bool ready() const { return slot_.load(std::memory_order_acquire) != nullptr; }

 private:
  // Write-once: the first manager stored stays for the program's life.
  bool fill(std::unique_ptr<shell::NotificationManager> manager);

  std::mutex fill_lock_;
  std::unique_ptr<shell::NotificationManager> owned_;
  std::atomic<shell::NotificationManager*> slot_{nullptr};
};

// The program's one notifier.
Notifier& notifier();

}  // namespace tarvel::notify
