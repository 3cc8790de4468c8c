// GTK 3 + WebKitGTK 4.1 backend of the window shell.
#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "shell/event_queue.h"
#include "shell/linux/bridge_script.h"
#include "shell/linux/display_loss.h"
#include "shell/http.h"
#include "shell/autostart.h"
#include "shell/deep_links.h"
#include "shell/linux/window_operations.h"
#include "shell/operations.h"
#include "shell/linux/single_instance.h"
#include "shell/linux/software_rendering.h"
#include "shell/log.h"
#include "shell/main_thread.h"
#include "shell/shell.h"
#include "shell/url.h"

namespace shell {
namespace {

constexpr const char* kTarget = "shell";
constexpr const char* kAssetScheme = "app";
constexpr const char* kPageOrigin = "app://localhost";
constexpr const char* kBridgeName = "bridge";

#ifdef SHELL_AUTOMATION
constexpr bool kAutomation = true;
#else
constexpr bool kAutomation = false;
#endif

std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Says what is missing when GTK could not open a display, and what to do instead.
std::string no_display_hint() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const std::string advice = "start it from your desktop session, or under xvfb-run for headless use";
  if ((!x11 || !*x11) && (!wayland || !*wayland)) {
    return "no graphical session was found (neither DISPLAY nor WAYLAND_DISPLAY is set): " + advice;
  }
  std::string named;
  if (x11 && *x11) named += std::string("DISPLAY=") + x11;
  if (wayland && *wayland) named += std::string(named.empty() ? "" : ", ") + "WAYLAND_DISPLAY=" + wayland;
  return "the graphical session (" + named + ") could not be reached: " + advice;
}

std::string origin_of(const char* uri) { return uri ? window_origin(uri, kAssetScheme) : "null"; }

// Whether a bridge message carries `key`, compared in time independent of where they differ.
bool holds_key(const Json& message, const std::string& key) {
  if (!message.is_object()) return false;
  const auto it = message.find("key");
  if (it == message.end() || !it->is_string()) return false;
  const auto& given = it->get_ref<const std::string&>();
  if (given.size() != key.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < key.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ key[i]);
  return diff == 0;
}

struct PendingReply {
  const Command* command;
  Json args;
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

// A result crosses as JSON text, parsed by the page's bridge: a value handed over as such is
// copied between processes without its object keys' order.
void finish_reply(WebKitScriptMessageReply* reply, JSCContext* context, const CommandResult& result) {
  if (result) {
    auto raw = json_text_of(*result);
    const std::string text = raw ? std::move(*raw) : dump(*result);
    JSCValue* value = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  } else {
    webkit_script_message_reply_return_error_message(reply, result.error().c_str());
  }
}

CommandResult run_guarded(App& app, const Command& command, const Json& args) {
  try {
    return command.run(app, args);
  } catch (const std::exception& e) {
    log::error(kTarget, "command {} failed: {}", command.name, e.what());
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    log::error(kTarget, "command {} failed", command.name);
    return std::unexpected(std::string("command failed"));
  }
}

// The answer to one call made later: the first answer is delivered on the main thread; a call
// whose responder is dropped unanswered is answered with an error rather than left hanging.
struct PendingAnswer {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  std::atomic<bool> answered{false};

  PendingAnswer(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingAnswer() {
    if (!answered.exchange(true)) deliver(std::unexpected(std::string("the command ended without an answer")));
  }
  // Hands the reply and context over to the delivery on the main thread.
  void deliver(CommandResult result) {
    WebKitScriptMessageReply* r = reply;
    JSCContext* c = context;
    post_to_main([r, c, result = std::move(result)] {
      finish_reply(r, c, result);
      webkit_script_message_reply_unref(r);
      g_object_unref(c);
    });
  }
};

Responder responder_for(WebKitScriptMessageReply* reply, JSCContext* context) {
  auto pending = std::make_shared<PendingAnswer>(reply, context);
  return [pending](CommandResult result) {
    if (pending->answered.exchange(true)) return;
    pending->deliver(std::move(result));
  };
}

class LinuxApp final : public App {
 public:
  LinuxApp(Config config, CommandTable commands, std::unique_ptr<SingleInstance> instance)
      : config_(std::move(config)),
        commands_(std::move(commands)),
        instance_(std::move(instance)),
        deep_links_(config_.identifier, config_.product_name, config_.link_schemes),
        autostart_(config_.identifier, config_.product_name, launch_path()),
        assets_(config_.assets) {
    add_shell_operations();
    pool_ = g_thread_pool_new(&LinuxApp::run_task, this, 8, FALSE, nullptr);
  }

  ~LinuxApp() override {
    if (pool_) g_thread_pool_free(pool_, TRUE, FALSE);
  }

  void set_managed(std::unordered_map<std::type_index, std::any> managed) { managed_ = std::move(managed); }

  void create_window();
  void listen_for_second_instances(SecondInstanceHandler handler) {
    if (!instance_) return;
    instance_->listen([this, handler = std::move(handler)](HandOver h) {
      // The links facility looks at the launch first, then the application.
      deep_links_.inspect_launch(h.args);
      if (handler) handler(*this, h.args, h.cwd);
    });
  }

  // ---- App
  void emit(std::string_view event, const Json& payload) override { emit_json(event, dump(payload)); }
  void emit_json(std::string_view event, std::string payload_json) override {
    if (queue_.push(std::string(event), std::move(payload_json))) post([this] { drain_events(); });
  }
  void post(std::function<void()> fn) override { post_to_main(std::move(fn)); }
  void show_window(std::string_view label) override {
    post([this, label = std::string(label)] {
      if (label != config_.window.label || !window_) return;
      gtk_widget_show(window_);
      gtk_window_present(GTK_WINDOW(window_));
    });
  }
  void hide_window(std::string_view label) override {
    post([this, label = std::string(label)] {
      if (label == config_.window.label && window_) gtk_widget_hide(window_);
    });
  }
  void exit(int code) override {
    post([this, code] { end_loop(code); });
  }
  void relaunch(std::string program) override {
    post([this, program = std::move(program)] {
      relaunch_ = program;
      end_loop(0);
    });
  }
  const Config& config() const override { return config_; }
  DeepLinks& deep_links() override { return deep_links_; }
  Autostart& autostart() override { return autostart_; }
  std::string data_folder() const override {
    return std::string(g_get_user_data_dir()) + "/" + config_.identifier;
  }
  bool has_window(std::string_view label) const override { return window_ && label == config_.window.label; }
  std::optional<bool> is_window_visible(std::string_view label) const override {
    if (!has_window(label)) return std::nullopt;
    return gtk_widget_get_visible(window_) != FALSE;
  }
  void on_close_requested(std::string_view label, std::function<bool()> handler) override {
    if (label == config_.window.label) close_handler_ = std::move(handler);
  }
  int run(ExitHandler on_exit) override {
    on_exit_ = std::move(on_exit);
    loop_ = g_main_loop_new(nullptr, FALSE);
    end_on_signals();
    on_display_lost([this] { run_exit_handler(); });
    if (!exit_requested_) g_main_loop_run(loop_);
    run_exit_handler();
    g_main_loop_unref(loop_);
    loop_ = nullptr;
    if (relaunch_) start_successor(*relaunch_);
    return exit_code_;
  }

 private:
  struct QuitSignal {
    LinuxApp* app;
    int number;
    const char* name;
  };

  // The exit handler, once, whichever way the program ends (main thread).
  void run_exit_handler() {
    if (exit_handled_ || !on_exit_) return;
    exit_handled_ = true;
    try {
      on_exit_(*this);
    } catch (const std::exception& e) {
      log::error(kTarget, "exit handler failed: {}", e.what());
    }
  }

  // Ends the event loop (main thread); the exit handler runs once run() sees it end.
  void end_loop(int code) {
    exit_code_ = code;
    exit_requested_ = true;
    if (loop_) g_main_loop_quit(loop_);
  }
  void end_on_signals();
  void add_shell_operations();
  void start_successor(const std::string& program);
  void drain_events();
  void on_message(JSCValue* value, WebKitScriptMessageReply* reply);
  void dispatch(Json message, bool from_page, WebKitScriptMessageReply* reply, JSCContext* context);
  static void parse_aside(gpointer job, gpointer);
  void serve_asset(WebKitURISchemeRequest* request);
  bool decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  static void run_task(gpointer task, gpointer self);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
  static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer self);

  Config config_;
  CommandTable commands_;
  CommandTable operations_;
  std::unique_ptr<SingleInstance> instance_;
  DeepLinks deep_links_;
  Autostart autostart_;
  HttpClient http_;
  AssetTable assets_;
  const std::string bridge_key_ = bridge_key();
  EventQueue queue_;
  BatchPacer pacer_;
  GThreadPool* pool_ = nullptr;
  GThreadPool* parser_ = nullptr;  // one thread: large messages in the order they came
  size_t parsing_aside_ = 0;       // messages handed to it and not dispatched yet (main thread)
  GMainLoop* loop_ = nullptr;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool page_ready_ = false;
  bool delivering_ = false;  // a batch of events is on its way to the page
  uint64_t page_loads_ = 0;  // loads started, so a late answer of an earlier page is told apart
  bool exit_requested_ = false;
  ExitHandler on_exit_;
  bool exit_handled_ = false;
  std::optional<std::string> relaunch_;
  int exit_code_ = 0;
  std::function<bool()> close_handler_;
  std::array<QuitSignal, 3> quit_signals_{
      {{this, SIGTERM, "SIGTERM"}, {this, SIGINT, "SIGINT"}, {this, SIGHUP, "SIGHUP"}}};
};

void LinuxApp::end_on_signals() {
  // A session manager, systemd or `kill` (SIGTERM), a terminal (SIGINT) and the end of the
  // session (SIGHUP) end the program as its own quit does, so the exit handler still runs. The
  // sources stay after the loop has ended: a second signal during the exit handler is absorbed
  // rather than ending the process halfway through it.
  for (auto& quit : quit_signals_) {
    g_unix_signal_add(
        quit.number,
        [](gpointer data) -> gboolean {
          const auto* q = static_cast<const QuitSignal*>(data);
          try {
            log::info(kTarget, "{} received: quitting", q->name);
          } catch (...) {
            // Quitting matters more than the line.
          }
          q->app->end_loop(0);
          return G_SOURCE_CONTINUE;
        },
        &quit);
  }
}

void LinuxApp::add_shell_operations() {
  OperationHost host{config_,
                     [this](std::string_view event, const Json& payload) { emit(event, payload); },
                     http_,
                     autostart_,
                     deep_links_,
                     data_folder()};
  add_operations(operations_, host);
  add_window_operations(operations_, [this] { return GTK_WINDOW(window_); });
}

// Events go to the page in batches, one at a time: the next leaves once the page has run the
// last. However fast events come, the page then gets to draw between batches, and what it cannot
// take yet waits here (bounded by the queue) instead of in one script of unbounded size. How many
// a batch carries follows how fast the page runs them (BatchPacer).
constexpr size_t kBatchBytes = 1024 * 1024;

void LinuxApp::drain_events() {
  if (!page_ready_ || !view_) {
    queue_.unschedule();  // delivered once the page has loaded
    return;
  }
  if (delivering_) return;  // drained again when the page has run the batch on its way
  const auto events = queue_.take(pacer_.next(), kBatchBytes);
  if (events.empty()) return;
  const std::string script = delivery_script(kDeliverFunction, events);
  delivering_ = true;
  struct Delivery {
    LinuxApp* app;
    uint64_t page;
    size_t events;
    int64_t sent_at;
  };
  webkit_web_view_evaluate_javascript(
      view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      +[](GObject* view, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Delivery> delivery(static_cast<Delivery*>(data));
        GError* error = nullptr;
        if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error)) {
          g_object_unref(value);
        }
        g_clear_error(&error);  // a page that went away: what it missed is lost with it
        LinuxApp* app = delivery->app;
        // A page loaded since has deliveries of its own.
        if (delivery->page != app->page_loads_) return;
        app->pacer_.answered(delivery->events, g_get_monotonic_time() - delivery->sent_at);
        app->delivering_ = false;
        app->drain_events();
      },
      new Delivery{this, page_loads_, events.size(), g_get_monotonic_time()});
}

void LinuxApp::run_task(gpointer data, gpointer self) {
  auto* task = static_cast<PendingReply*>(data);
  CommandResult result = run_guarded(*static_cast<LinuxApp*>(self), *task->command, task->args);
  post_to_main([task, result = std::move(result)] {
    finish_reply(task->reply, task->context, result);
    webkit_script_message_reply_unref(task->reply);
    g_object_unref(task->context);
    delete task;
  });
}

void LinuxApp::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  auto* app = static_cast<LinuxApp*>(self);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, app->config_.product_name.c_str());
  unsigned major = 0, minor = 0, micro = 0;
  std::sscanf(app->config_.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, major, minor, micro);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(&LinuxApp::on_automation_view), self);
}

WebKitWebView* LinuxApp::on_automation_view(WebKitAutomationSession*, gpointer self) {
  return static_cast<LinuxApp*>(self)->view_;
}

// Messages of this size or more (a settings write of the job history runs to megabytes) are
// parsed on a thread of their own rather than holding up the window; the messages that come
// while one is being parsed wait behind it, so calls still run in the order they were made.
constexpr size_t kParseAside = 256 * 1024;

struct ParseAside {
  LinuxApp* app;
  gchar* text;
  bool from_page;
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

void LinuxApp::on_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  JSCContext* context = jsc_value_get_context(value);
  // The bridge script sends its calls as JSON text; anything else posted to the handler is read
  // as the value it is, to be refused below.
  gchar* text = jsc_value_is_undefined(value) ? nullptr
                : jsc_value_is_string(value)  ? jsc_value_to_string(value)
                                              : jsc_value_to_json(value, 0);
  // Only the top frame of our own origin reaches the commands: every frame of the page sees the
  // message handler, but only the top frame's script holds the key. Navigation elsewhere is
  // refused, and the address check catches anything that slipped past it.
  const bool from_page = origin_of(webkit_web_view_get_uri(view_)) == kPageOrigin;
  if (parsing_aside_ > 0 || (text && strlen(text) >= kParseAside)) {
    if (!parser_) parser_ = g_thread_pool_new(&LinuxApp::parse_aside, nullptr, 1, FALSE, nullptr);
    ++parsing_aside_;
    g_thread_pool_push(parser_,
                       new ParseAside{this, text, from_page, webkit_script_message_reply_ref(reply),
                                      JSC_CONTEXT(g_object_ref(context))},
                       nullptr);
    return;
  }
  Json message = text ? Json::parse(text, nullptr, false) : Json();
  g_free(text);
  dispatch(std::move(message), from_page, reply, context);
}

void LinuxApp::parse_aside(gpointer data, gpointer) {
  auto* job = static_cast<ParseAside*>(data);
  auto message = std::make_shared<Json>(job->text ? Json::parse(job->text, nullptr, false) : Json());
  g_free(job->text);
  post_to_main([job, message] {
    std::unique_ptr<ParseAside> owned(job);
    --owned->app->parsing_aside_;
    try {
      owned->app->dispatch(std::move(*message), owned->from_page, owned->reply, owned->context);
    } catch (const std::exception& e) {
      log::error(kTarget, "bridge message failed: {}", e.what());
      webkit_script_message_reply_return_error_message(owned->reply, e.what());
    }
    webkit_script_message_reply_unref(owned->reply);
    g_object_unref(owned->context);
  });
}

void LinuxApp::dispatch(Json message, bool from_page, WebKitScriptMessageReply* reply, JSCContext* context) {
  if (!holds_key(message, bridge_key_) || !from_page) {
    log::warn(kTarget, "bridge call from a foreign origin refused");
    webkit_script_message_reply_return_error_message(reply, "bridge calls are only accepted from the application's page");
    return;
  }
  const auto inner = message.find("call");
  auto call = decode_call(inner == message.end() ? Json() : std::move(*inner));
  if (!call) {
    webkit_script_message_reply_return_error_message(reply, call.error().c_str());
    return;
  }

  const Command* command = nullptr;
  if (call->name.starts_with("shell:")) {
    if (config_.allowed_operations.contains(call->name)) command = operations_.find(call->name);
    if (!command) {
      webkit_script_message_reply_return_error_message(reply, not_allowed_error(call->name).c_str());
      return;
    }
  } else {
    command = commands_.find(call->name);
    if (!command) {
      webkit_script_message_reply_return_error_message(reply, not_found_error(call->name).c_str());
      return;
    }
  }
  if (auto ok = check_args(*command, call->args); !ok) {
    webkit_script_message_reply_return_error_message(reply, ok.error().c_str());
    return;
  }
  if (command->run_async) {
    Responder respond = responder_for(reply, context);
    try {
      command->run_async(*this, std::move(call->args), respond);
    } catch (const std::exception& e) {
      log::error(kTarget, "command {} failed: {}", command->name, e.what());
      respond(std::unexpected(std::string(e.what())));
    }
    return;
  }
  if (command->run_on == RunOn::Receiver) {
    finish_reply(reply, context, run_guarded(*this, *command, call->args));
    return;
  }
  auto* task = new PendingReply{command, std::move(call->args), webkit_script_message_reply_ref(reply),
                                JSC_CONTEXT(g_object_ref(context))};
  g_thread_pool_push(pool_, task, nullptr);
}

void LinuxApp::start_successor(const std::string& program) {
  // The successor must be able to claim the single instance, so the claim goes first. It starts
  // with none of this process's descriptors (GLib closes them).
  instance_.reset();
  const char* argv[] = {program.c_str(), nullptr};
  GError* error = nullptr;
  GPid pid = 0;
  if (!g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &pid, &error)) {
    log::error(kTarget, "could not start {}: {}", program, error ? error->message : "unknown error");
    g_clear_error(&error);
    exit_code_ = 1;
    return;
  }
  log::info(kTarget, "started {} (pid {}) to take over", program, pid);
  g_spawn_close_pid(pid);
}

void LinuxApp::serve_asset(WebKitURISchemeRequest* request) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto asset = assets_.serve(path ? path : "/");
  if (!asset) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, asset.error().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const gsize size = asset->body.size();
  GBytes* bytes = g_bytes_new(asset->body.data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, asset->mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", config_.content_security_policy.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Content-Type", asset->mime.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

bool LinuxApp::decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return false;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && origin_of(uri) == kPageOrigin) return false;

  // Never inside the window: a new window, or any other origin. Web links the user clicked open
  // in the system browser.
  webkit_policy_decision_ignore(decision);
  const auto url = uri ? parse_url(uri) : std::nullopt;
  if (url && (url->scheme == "http" || url->scheme == "https") && webkit_navigation_action_is_user_gesture(action)) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url->href.c_str(), nullptr, &error)) {
      log::warn(kTarget, "could not open {} in the browser: {}", url->href, error ? error->message : "unknown error");
      g_clear_error(&error);
    }
  } else {
    log::debug(kTarget, "navigation to {} refused", uri ? uri : "(none)");
  }
  return true;
}

void LinuxApp::create_window() {
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(
      context, kAssetScheme,
      [](WebKitURISchemeRequest* request, gpointer self) { static_cast<LinuxApp*>(self)->serve_asset(request); },
      this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAssetScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAssetScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::bridge",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer self) -> gboolean {
                     try {
                       static_cast<LinuxApp*>(self)->on_message(value, reply);
                     } catch (const std::exception& e) {
                       log::error(kTarget, "bridge message failed: {}", e.what());
                       webkit_script_message_reply_return_error_message(reply, e.what());
                     }
                     return TRUE;
                   }),
                   this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeName, nullptr);
  const std::string script = bridge_script(kAutomation, config_.held_events, bridge_key_);
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);

  const bool automated = kAutomation && (std::getenv("WEBKIT_INSPECTOR_SERVER") != nullptr);
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                       "is-controlled-by-automation", automated, nullptr));
  g_object_unref(content);

  if (automated) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(&LinuxApp::on_automation_started), this);
  }
  g_object_unref(context);

  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  if (!gpu_rendering_available()) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    log::info(kTarget, "no GPU render node: the web view draws without OpenGL compositing");
  }

  g_signal_connect(view_, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t,
                                  gpointer self) -> gboolean {
                     try {
                       return static_cast<LinuxApp*>(self)->decide_policy(d, t);
                     } catch (...) {
                       webkit_policy_decision_ignore(d);
                       return TRUE;
                     }
                   }),
                   this);
  g_signal_connect(view_, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                  gpointer) -> gboolean { return TRUE; }),
                   nullptr);
  g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                     auto* app = static_cast<LinuxApp*>(self);
                     if (event == WEBKIT_LOAD_STARTED) {
                       app->page_ready_ = false;
                       app->delivering_ = false;
                       ++app->page_loads_;
                     }
                     if (event == WEBKIT_LOAD_FINISHED) {
                       app->page_ready_ = true;
                       app->drain_events();
                     }
                   }),
                   this);
  g_signal_connect(view_, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self) {
                     log::warn(kTarget, "the page's process ended ({}); reloading",
                               reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory");
                     static_cast<LinuxApp*>(self)->page_ready_ = false;
                     webkit_web_view_reload(view);
                   }),
                   this);
  g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer) {}), nullptr);

  const auto& w = config_.window;
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), w.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), w.width, w.height);
  if (w.min_width > 0 || w.min_height > 0) {
    GdkGeometry geometry{};
    geometry.min_width = w.min_width;
    geometry.min_height = w.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  if (w.centred) gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(GTK_WINDOW(window_), w.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window_), w.decorations);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), w.skip_taskbar);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(window_), w.skip_taskbar);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     auto* app = static_cast<LinuxApp*>(self);
                     if (app->close_handler_) {
                       try {
                         return app->close_handler_() ? TRUE : FALSE;
                       } catch (const std::exception& e) {
                         log::error(kTarget, "close handler failed: {}", e.what());
                         return TRUE;
                       }
                     }
                     app->exit(0);
                     return TRUE;
                   }),
                   this);

  webkit_web_view_load_uri(view_, (std::string(kPageOrigin) + "/index.html").c_str());
  gtk_widget_show(GTK_WIDGET(view_));
  if (w.visible) {
    gtk_widget_show(window_);
    gtk_window_present(GTK_WINDOW(window_));
  }
}

}  // namespace

Builder& Builder::single_instance(SecondInstanceHandler handler) {
  second_instance_ = std::move(handler);
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

Builder& Builder::command(Command command) {
  commands_.add(std::move(command));
  return *this;
}

std::expected<std::unique_ptr<App>, std::string> Builder::build(Config config) {
  std::unique_ptr<SingleInstance> instance;
  if (second_instance_) {
    char cwd[4096] = "";
    if (!getcwd(cwd, sizeof cwd)) cwd[0] = '\0';
    HandOver self{{}, cwd};
    self.args = launch_arguments();
    auto acquired = SingleInstance::acquire(config.identifier, self);
    if (!acquired) return std::unexpected("single instance: " + acquired.error());
    if (!*acquired) std::exit(0);  // handed over to the running instance
    instance = std::move(*acquired);
  }

  g_set_prgname(config.identifier.c_str());
  g_set_application_name(config.product_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("cannot open the display\n" + no_display_hint());
  auto app = std::make_unique<LinuxApp>(std::move(config), std::move(commands_), std::move(instance));
  // An entry left by an earlier version would start that version at login.
  if (auto refreshed = app->autostart().refresh(); !refreshed) {
    log::warn(kTarget, "the login autostart entry could not be updated: {}", refreshed.error());
  } else if (*refreshed) {
    log::info(kTarget, "the login autostart entry now starts {}", launch_path());
  }
  app->set_managed(std::move(managed_));
  app->create_window();
  app->listen_for_second_instances(std::move(second_instance_));
  if (setup_) {
    if (auto ok = setup_(*app); !ok) return std::unexpected("Failed to setup app: " + ok.error());
  }
  // The links facility looks at this launch too, as at later ones, once the set-up listens.
  app->deep_links().inspect_launch(launch_arguments());
  return app;
}

namespace {
std::vector<std::string> launch_args;
}

const std::vector<std::string>& launch_arguments() { return launch_args; }

void prepare_process(int argc, char** argv) {
  // Started with a standard stream closed (as some launchers do), the first files opened would
  // take its number: the instance lock or socket would then receive the log, or a child's
  // standard stream. Each closed one is /dev/null, before anything else is opened.
  for (int fd = 0; fd < 3; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0 && null != fd) close(null);  // taken by another thread: leave it be
  }
  mark_main_thread();
  launch_args.assign(argv, argv + argc);
  if (!kAutomation) {
    // A remote inspector would expose the page to anything that can reach its port.
    unsetenv("WEBKIT_INSPECTOR_SERVER");
    unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
  }
}

std::string executable_path() {
  std::error_code ec;
  const auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

}  // namespace shell
