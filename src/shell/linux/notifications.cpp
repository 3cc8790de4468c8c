#include "shell/notifications.h"

#include <gio/gio.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <exception>
#include <set>
#include <thread>

#include "shell/log.h"
#include "shell/markup.h"

namespace shell {
namespace {

constexpr const char* kTarget = "shell::notifications";
constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kDefaultAction = "default";
constexpr const char* kDefaultLabel = "Open";
constexpr size_t kRemembered = 512;  // notifications whose responses are still awaited
constexpr int kQueryTimeoutMs = 5000;
constexpr guint32 kClosedByUser = 2;
// The action a server with a text field in its notifications offers for typing an answer; what
// the user typed comes back in NotificationReplied instead of ActionInvoked.
constexpr const char* kInlineReply = "inline-reply";

// Text as D-Bus carries it: valid UTF-8 without NUL (invalid bytes become U+FFFD).
std::string valid_text(std::string_view text) {
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string out = valid;
  g_free(valid);
  return out;
}

std::string message_of(GError* error) {
  if (!error) return "unknown error";
  if (g_dbus_error_is_remote_error(error)) g_dbus_error_strip_remote_error(error);
  return error->message;
}

// Whether a notification server runs, or the bus can start one. Asks the bus only, so the
// question never starts a server itself.
std::expected<bool, std::string> server_available(GDBusConnection* connection) {
  GError* error = nullptr;
  GVariant* owned = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kName),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, kQueryTimeoutMs, nullptr,
                                                &error);
  if (!owned) {
    std::string message = message_of(error);
    g_error_free(error);
    return std::unexpected(message);
  }
  gboolean has_owner = FALSE;
  g_variant_get(owned, "(b)", &has_owner);
  g_variant_unref(owned);
  if (has_owner) return true;
  GVariant* names = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "ListActivatableNames", nullptr,
                                                G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, kQueryTimeoutMs,
                                                nullptr, &error);
  if (!names) {
    std::string message = message_of(error);
    g_error_free(error);
    return std::unexpected(message);
  }
  bool activatable = false;
  GVariantIter* iter = nullptr;
  const char* name = nullptr;
  g_variant_get(names, "(as)", &iter);
  while (g_variant_iter_next(iter, "&s", &name)) activatable = activatable || g_strcmp0(name, kName) == 0;
  g_variant_iter_free(iter);
  g_variant_unref(names);
  return activatable;
}

}  // namespace

struct NotificationManager::Impl {
  std::string identifier;
  std::string app_name;
  ResponseHandler handler;
  std::vector<NotificationCategory> categories;

  GDBusConnection* connection = nullptr;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GCancellable* cancellable = nullptr;
  std::thread thread;
  guint action_signal = 0;
  guint closed_signal = 0;
  guint replied_signal = 0;
  guint watch = 0;
  std::atomic<int> pending{0};
  std::atomic<bool> closing{false};

  // Manager thread only.
  struct Shown {
    NotificationData user_data;
    std::set<std::string> actions;
    std::string reply_action;  // the action answered by NotificationReplied; empty for none
    bool answered = false;
  };
  std::map<std::uint32_t, Shown> shown;
  std::string server_owner;

  ~Impl() {
    if (thread.joinable()) {
      closing = true;
      g_cancellable_cancel(cancellable);
      // Let cancelled calls finish on the manager's thread before it stops.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (pending.load() > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      g_main_context_invoke(context, +[](gpointer l) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
      }, loop);
      thread.join();
    }
    if (connection) {
      if (action_signal) g_dbus_connection_signal_unsubscribe(connection, action_signal);
      if (closed_signal) g_dbus_connection_signal_unsubscribe(connection, closed_signal);
      if (replied_signal) g_dbus_connection_signal_unsubscribe(connection, replied_signal);
      g_dbus_connection_close(connection, nullptr, nullptr, nullptr);
      g_object_unref(connection);
    }
    if (watch) g_bus_unwatch_name(watch);
    if (loop) g_main_loop_unref(loop);
    if (context) g_main_context_unref(context);
    if (cancellable) g_object_unref(cancellable);
  }

  std::string thread_hint() const {
    std::string vendor;
    for (unsigned char c : app_name) {
      if (std::isalnum(c)) vendor += static_cast<char>(std::tolower(c));
    }
    return "x-" + (vendor.empty() ? std::string("app") : vendor) + "-thread";
  }

  const NotificationCategory* category(const std::optional<std::string>& id) const {
    if (!id) return nullptr;
    for (const auto& c : categories) {
      if (c.id == *id) return &c;
    }
    return nullptr;
  }

  void respond(const NotificationResponse& response) {
    if (!handler) return;
    try {
      handler(response);
    } catch (const std::exception& e) {
      log::error(kTarget, "notification response handler failed: {}", e.what());
    } catch (...) {
      log::error(kTarget, "notification response handler failed");
    }
  }

  // ---- on the manager's thread

  void on_action(std::uint32_t id, const std::string& key) {
    const auto it = shown.find(id);
    if (it == shown.end()) return;
    NotificationResponse response;
    response.user_data = it->second.user_data;
    if (key == kDefaultAction) {
      response.kind = NotificationResponse::Kind::Default;
    } else if (it->second.actions.contains(key)) {
      response.kind = NotificationResponse::Kind::Action;
      response.action = key;
    } else {
      return;  // not a button we offered
    }
    it->second.answered = true;
    respond(response);
  }

  void on_replied(std::uint32_t id, const std::string& text) {
    const auto it = shown.find(id);
    if (it == shown.end() || it->second.reply_action.empty()) return;
    NotificationResponse response;
    response.kind = NotificationResponse::Kind::Action;
    response.action = it->second.reply_action;
    response.user_data = it->second.user_data;
    response.text = text;
    it->second.answered = true;
    respond(response);
  }

  void on_closed(std::uint32_t id, std::uint32_t reason) {
    const auto it = shown.find(id);
    if (it == shown.end()) return;
    Shown gone = std::move(it->second);
    shown.erase(it);
    // Servers close a notification after its action; only a close by the user alone is a dismissal.
    if (reason == kClosedByUser && !gone.answered) {
      respond(NotificationResponse{NotificationResponse::Kind::Dismiss, {}, std::move(gone.user_data)});
    }
  }

  void remember(std::uint32_t id, Shown entry) {
    shown[id] = std::move(entry);
    while (shown.size() > kRemembered) shown.erase(shown.begin());
  }

  struct Capabilities {
    bool markup = false;
    bool inline_reply = false;
  };

  // The buttons a notification gets from this server: its category's, an action with a text field
  // only where the server has inline replies (at most one: the server offers one field).
  Shown entry_for(const Notification& n, Capabilities caps) const {
    Shown entry;
    entry.user_data = n.user_data;
    if (const auto* c = category(n.category)) {
      for (const auto& a : c->actions) {
        if (a.input_placeholder.empty()) {
          entry.actions.insert(a.id);
        } else if (caps.inline_reply && entry.reply_action.empty()) {
          entry.reply_action = a.id;
        }
      }
    }
    return entry;
  }

  // The Notify call for `n`, with the buttons of `entry` (entry_for).
  GVariant* notify_arguments(const Notification& n, const Shown& entry, Capabilities caps) const {
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE_STRING_ARRAY);
    g_variant_builder_add(&actions, "s", kDefaultAction);
    g_variant_builder_add(&actions, "s", kDefaultLabel);
    const NotificationAction* reply = nullptr;
    if (const auto* c = category(n.category)) {
      for (const auto& a : c->actions) {
        if (a.id == entry.reply_action) {
          reply = &a;
          g_variant_builder_add(&actions, "s", kInlineReply);
        } else if (entry.actions.contains(a.id)) {
          g_variant_builder_add(&actions, "s", valid_text(a.id).c_str());
        } else {
          continue;
        }
        g_variant_builder_add(&actions, "s", valid_text(a.label).c_str());
      }
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(valid_text(identifier).c_str()));
    g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(1));
    if (!n.thread.empty()) {
      g_variant_builder_add(&hints, "{sv}", thread_hint().c_str(), g_variant_new_string(valid_text(n.thread).c_str()));
    }
    if (reply) {
      g_variant_builder_add(&hints, "{sv}", "x-kde-reply-placeholder-text",
                            g_variant_new_string(valid_text(reply->input_placeholder).c_str()));
    }
    const std::string body = valid_text(caps.markup ? escape_markup(n.body) : n.body);
    return g_variant_new("(susssasa{sv}i)", valid_text(app_name).c_str(), 0u, "", valid_text(n.title).c_str(),
                         body.c_str(), &actions, &hints, -1);
  }

  struct SendJob {
    Impl* impl;
    Notification notification;
    Done<std::uint32_t> done;
    Shown entry;
  };

  void finish(SendJob* job, std::expected<std::uint32_t, std::string> result) {
    if (!closing && job->done) {
      try {
        job->done(std::move(result));
      } catch (const std::exception& e) {
        log::error(kTarget, "notification send callback failed: {}", e.what());
      } catch (...) {
        log::error(kTarget, "notification send callback failed");
      }
    }
    delete job;
    --pending;
  }

  // The reply of one of a send's calls; when the call failed, the send is finished with its
  // error and there is none.
  static GVariant* reply_or_finish(GObject* source, GAsyncResult* result, SendJob* job) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (!reply) {
      std::string message = message_of(error);
      g_error_free(error);
      job->impl->finish(job, std::unexpected(message));
    }
    return reply;
  }

  // Asks for the server's capabilities first: a server that reads markup gets an escaped body,
  // one with inline replies the text field.
  void start_send(SendJob* job) {
    g_dbus_connection_call(
        connection, kName, kPath, kName, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
        G_DBUS_CALL_FLAGS_NONE, -1, cancellable,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          auto* job = static_cast<SendJob*>(data);
          GVariant* reply = reply_or_finish(source, result, job);
          if (!reply) return;
          Capabilities found;
          GVariantIter* caps = nullptr;
          const char* cap = nullptr;
          g_variant_get(reply, "(as)", &caps);
          while (g_variant_iter_next(caps, "&s", &cap)) {
            found.markup = found.markup || g_strcmp0(cap, "body-markup") == 0;
            found.inline_reply = found.inline_reply || g_strcmp0(cap, kInlineReply) == 0;
          }
          g_variant_iter_free(caps);
          g_variant_unref(reply);
          job->impl->send_notify(job, found);
        },
        job);
  }

  void send_notify(SendJob* job, Capabilities caps) {
    job->entry = entry_for(job->notification, caps);
    g_dbus_connection_call(
        connection, kName, kPath, kName, "Notify", notify_arguments(job->notification, job->entry, caps),
        G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, cancellable,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          auto* job = static_cast<SendJob*>(data);
          GVariant* reply = reply_or_finish(source, result, job);
          if (!reply) return;
          guint32 id = 0;
          g_variant_get(reply, "(u)", &id);
          g_variant_unref(reply);
          job->impl->remember(id, std::move(job->entry));
          job->impl->finish(job, id);
        },
        job);
  }
};

NotificationManager::NotificationManager(std::string identifier, std::string app_name) : impl_(std::make_unique<Impl>()) {
  impl_->identifier = std::move(identifier);
  impl_->app_name = std::move(app_name);
}

NotificationManager::~NotificationManager() = default;

std::string NotificationManager::thread_hint() const { return impl_->thread_hint(); }

std::expected<void, std::string> NotificationManager::register_categories(ResponseHandler handler,
                                                                          std::vector<NotificationCategory> categories) {
  Impl& m = *impl_;
  if (m.connection) return std::unexpected(std::string("already registered"));
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!address) {
    std::string message = "no session bus: " + message_of(error);
    g_clear_error(&error);
    return std::unexpected(message);
  }
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (!connection) {
    std::string message = "session bus: " + message_of(error);
    g_clear_error(&error);
    return std::unexpected(message);
  }
  m.connection = connection;
  m.handler = std::move(handler);
  m.categories = std::move(categories);
  m.context = g_main_context_new();
  m.loop = g_main_loop_new(m.context, FALSE);
  m.cancellable = g_cancellable_new();

  // Subscriptions deliver in the context that is the thread default when they are made.
  g_main_context_push_thread_default(m.context);
  m.action_signal = g_dbus_connection_signal_subscribe(
      connection, kName, kName, "ActionInvoked", kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      +[](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* params, gpointer data) {
        if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) return;
        guint32 id = 0;
        const char* key = nullptr;
        g_variant_get(params, "(u&s)", &id, &key);
        static_cast<Impl*>(data)->on_action(id, key);
      },
      &m, nullptr);
  m.replied_signal = g_dbus_connection_signal_subscribe(
      connection, kName, kName, "NotificationReplied", kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      +[](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* params, gpointer data) {
        if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) return;
        guint32 id = 0;
        const char* text = nullptr;
        g_variant_get(params, "(u&s)", &id, &text);
        static_cast<Impl*>(data)->on_replied(id, text);
      },
      &m, nullptr);
  m.closed_signal = g_dbus_connection_signal_subscribe(
      connection, kName, kName, "NotificationClosed", kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      +[](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* params, gpointer data) {
        if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) return;
        guint32 id = 0, reason = 0;
        g_variant_get(params, "(uu)", &id, &reason);
        static_cast<Impl*>(data)->on_closed(id, reason);
      },
      &m, nullptr);
  // A new server numbers its notifications afresh: what the old one showed is forgotten.
  m.watch = g_bus_watch_name_on_connection(
      connection, kName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection*, const char*, const char* owner, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (self->server_owner != owner) self->shown.clear();
        self->server_owner = owner;
      },
      +[](GDBusConnection*, const char*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->shown.clear();
        self->server_owner.clear();
      },
      &m, nullptr);
  g_main_context_pop_thread_default(m.context);

  m.thread = std::thread([&m] {
    g_main_context_push_thread_default(m.context);
    g_main_loop_run(m.loop);
    g_main_context_pop_thread_default(m.context);
  });
  return {};
}

void NotificationManager::send(Notification notification, Done<std::uint32_t> done) {
  Impl& m = *impl_;
  if (!m.connection) {
    if (done) done(std::unexpected(std::string("notifications are not registered")));
    return;
  }
  ++m.pending;
  auto* job = new Impl::SendJob{&m, std::move(notification), std::move(done), {}};
  g_main_context_invoke(m.context, +[](gpointer data) -> gboolean {
    auto* job = static_cast<Impl::SendJob*>(data);
    job->impl->start_send(job);
    return G_SOURCE_REMOVE;
  }, job);
}

std::expected<bool, std::string> NotificationManager::permission() const {
  if (!impl_->connection) return std::unexpected(std::string("notifications are not registered"));
  return server_available(impl_->connection);
}

void NotificationManager::request_permission(Done<bool> done) {
  Impl& m = *impl_;
  if (!m.connection) {
    if (done) done(std::unexpected(std::string("notifications are not registered")));
    return;
  }
  struct Job {
    Impl* impl;
    Done<bool> done;
  };
  g_main_context_invoke(m.context, +[](gpointer data) -> gboolean {
    std::unique_ptr<Job> job(static_cast<Job*>(data));
    auto available = server_available(job->impl->connection);
    if (available && !*available) available = std::unexpected(std::string("no notification server is running or can be started"));
    if (!job->impl->closing && job->done) {
      try {
        job->done(std::move(available));
      } catch (...) {
        log::error(kTarget, "notification permission callback failed");
      }
    }
    return G_SOURCE_REMOVE;
  }, new Job{&m, std::move(done)});
}

}  // namespace shell
