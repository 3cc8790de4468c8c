#include "notify.h"

#include "config.h"
#include "window.h"
#include "shell/log.h"
#include "shell/shell.h"

namespace tarvel::notify {

namespace log = shell::log;
using shell::Json;
using shell::NotificationResponse;

std::vector<shell::NotificationCategory> categories() {
  return {{kPermissionCategory, {{"approve", "Approve"}, {"deny", "Deny"}}},
          {kQuestionCategory, {{kReplyAction, "Send", "Your answer…"}}}};
}

namespace {

// A session as a notification names it without its details: the start of its id.
std::string session_name(const std::string& session_id) {
  constexpr size_t kShown = 8;
  return "Session " + session_id.substr(0, kShown);
}

}  // namespace

bool details_shown(const Json& settings) {
  const auto it = settings.find(kDetailsSetting);
  return it == settings.end() || !it->is_boolean() || it->get<bool>();
}

shell::Notification notification_for(const Request& r, bool details) {
  shell::Notification n;
  n.title = r.title;
  n.body = r.body;
  if (!details) {
    switch (r.kind) {
      case Kind::Permission:
        n.title = session_name(r.session_id) + " needs your approval";
        n.body = "Open Tarvel to see what it wants to run.";
        break;
      case Kind::Question:
        n.title = r.session_id.empty() ? "A question waits in your Inbox" : session_name(r.session_id) + " has a question";
        n.body = "Open Tarvel to read it.";
        break;
      case Kind::Notice:
        n.body.clear();  // the title is the program's own
        break;
    }
  }
  n.thread = r.session_id;
  if (r.actionable && r.request_id) {
    n.category = kPermissionCategory;
  } else if (r.answerable && r.request_id) {
    n.category = kQuestionCategory;
  }
  n.user_data["sessionId"] = r.session_id;
  if (r.request_id) n.user_data["requestId"] = *r.request_id;
  return n;
}

void respond(shell::App& app, const NotificationResponse& response) {
  const auto get = [&](const char* key) -> std::optional<std::string> {
    const auto it = response.user_data.find(key);
    return it == response.user_data.end() ? std::nullopt : std::optional(it->second);
  };
  const auto session_id = get("sessionId");
  const auto request_id = get("requestId");
  switch (response.kind) {
    case NotificationResponse::Kind::Default:
      if (session_id) app.emit(kOpenEvent, Json(*session_id));
      show_main_window(app);
      break;
    case NotificationResponse::Kind::Dismiss:
      break;
    case NotificationResponse::Kind::Action:
      if (response.action == kReplyAction) {
        if (session_id && request_id) {
          app.emit(kReplyEvent, Json{{"sessionId", *session_id}, {"requestId", *request_id}, {"text", response.text}});
        }
      } else if (session_id && request_id) {
        app.emit(kActionEvent, Json{{"action", response.action}, {"sessionId", *session_id}, {"requestId", *request_id}});
      }
      break;
  }
}

bool Notifier::fill(std::unique_ptr<shell::NotificationManager> manager) {
  std::lock_guard lock(fill_lock_);
  if (owned_) return false;
  owned_ = std::move(manager);
  slot_.store(owned_.get(), std::memory_order_release);
  return true;
}

void Notifier::init(shell::App& app) {
  auto manager = std::make_unique<shell::NotificationManager>(app.config().identifier, app.config().product_name);
  auto registered = manager->register_categories(
      [&app](const NotificationResponse& response) { respond(app, response); }, categories());
  if (!registered) {
    log::warn(kTarget, "notify: register failed (notifications unavailable): {}", registered.error());
    return;
  }
  if (!fill(std::move(manager))) {
    log::warn(kTarget, "notify: init called more than once");
    return;
  }
  slot_.load(std::memory_order_acquire)->request_permission([](std::expected<bool, std::string> granted) {
    if (!granted) log::warn(kTarget, "notify: permission request failed: {}", granted.error());
  });
}

Json Notifier::notify_waiting(const Request& request, bool details) {
  shell::NotificationManager* manager = slot_.load(std::memory_order_acquire);
  if (!manager) {
    log::debug(kTarget, "notify: manager not initialized; skipping '{}'", request.title);
    return nullptr;
  }
  manager->send(notification_for(request, details), [](std::expected<std::uint32_t, std::string> sent) {
    if (!sent) log::warn(kTarget, "notify: send failed: {}", sent.error());
  });
  return nullptr;
}

Json Notifier::permission() const {
  shell::NotificationManager* manager = slot_.load(std::memory_order_acquire);
  if (!manager) return nullptr;
  auto permitted = manager->permission();
  if (!permitted) return nullptr;
  return *permitted;
}

Notifier& notifier() {
  // Lives to the end of the process: responses may still arrive while the program exits.
  static Notifier* one = new Notifier();
  return *one;
}

}  // namespace tarvel::notify
