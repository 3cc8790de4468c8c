// GTK 3 + WebKitGTK 4.1 backend of the window shell.
#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "shell/bridge_script.h"
#include "shell/linux/display_loss.h"
#include "shell/linux/single_instance.h"
#include "shell/linux/software_rendering.h"
#include "shell/linux/window_operations.h"
#include "shell/log.h"
#include "shell/main_thread.h"
#include "shell/navigation.h"
#include "shell/shell.h"
#include "shell/url.h"
#include "shell/window_app.h"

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

// The reply to one call, answered once on the main thread: a result crosses as JSON text, parsed
// by the page's bridge (a value handed over as such is copied between processes without its
// object keys' order), an error as its message. The reply and its context are held until then.
BridgeAnswer answer_to(WebKitScriptMessageReply* reply, JSCContext* context) {
  struct Held {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    void release() {
      if (!reply) return;
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
      reply = nullptr;
      context = nullptr;
    }
    ~Held() { release(); }
  };
  auto held = std::make_shared<Held>(webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(context)));
  return [held](std::expected<std::string, std::string> answer) {
    if (!held->reply) return;
    if (answer) {
      JSCValue* value = jsc_value_new_string(held->context, answer->c_str());
      webkit_script_message_reply_return_value(held->reply, value);
      g_object_unref(value);
    } else {
      webkit_script_message_reply_return_error_message(held->reply, answer.error().c_str());
    }
    held->release();
  };
}

class LinuxApp final : public WindowApp {
 public:
  LinuxApp(Config config, CommandTable commands, std::unique_ptr<SingleInstance> instance)
      : WindowApp(std::move(config), std::move(commands),
                  [this](const std::string& script, std::function<void()> done) { evaluate(script, std::move(done)); },
                  DeliveryForm::json_value),
        instance_(std::move(instance)) {
    add_window_operations(operations_, [this] { return GTK_WINDOW(window_); });
  }

  void create_window();
  void listen_for_second_instances(SecondInstanceHandler handler) {
    if (!instance_) return;
    instance_->listen([this, handler = std::move(handler)](HandOver h) { take_launch(handler, h.args, h.cwd); });
  }

  // ---- App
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
  bool has_window(std::string_view label) const override { return window_ && label == config_.window.label; }
  std::optional<bool> is_window_visible(std::string_view label) const override {
    if (!has_window(label)) return std::nullopt;
    return gtk_widget_get_visible(window_) != FALSE;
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

  void quit_loop() override {
    if (loop_) g_main_loop_quit(loop_);
  }
  void end_on_signals();
  void start_successor(const std::string& program);
  void evaluate(const std::string& script, std::function<void()> done);
  void on_message(JSCValue* value, WebKitScriptMessageReply* reply);
  void serve_asset(WebKitURISchemeRequest* request);
  bool decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
  static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer self);

  std::unique_ptr<SingleInstance> instance_;
  GMainLoop* loop_ = nullptr;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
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

// The event pump's way into the page: `done` once the page has run the script, or could not.
void LinuxApp::evaluate(const std::string& script, std::function<void()> done) {
  webkit_web_view_evaluate_javascript(
      view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      +[](GObject* view, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void()>> done(static_cast<std::function<void()>*>(data));
        GError* error = nullptr;
        if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error)) {
          g_object_unref(value);
        }
        g_clear_error(&error);  // a page that went away: what it missed is lost with it
        (*done)();
      },
      new std::function<void()>(std::move(done)));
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

void LinuxApp::on_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  JSCContext* context = jsc_value_get_context(value);
  // The bridge script sends its calls as JSON text; anything else posted to the handler is read
  // as the value it is, to be refused by the bridge.
  gchar* text = jsc_value_is_undefined(value) ? nullptr
                : jsc_value_is_string(value)  ? jsc_value_to_string(value)
                                              : jsc_value_to_json(value, 0);
  std::string message = text ? std::string(text) : std::string();
  g_free(text);
  // Only the top frame of our own origin reaches the commands: every frame of the page sees the
  // message handler, but only the top frame's script holds the key. Navigation elsewhere is
  // refused, and the address check catches anything that slipped past it.
  const bool from_page = origin_of(webkit_web_view_get_uri(view_)) == kPageOrigin;
  bridge_.receive(std::move(message), from_page, answer_to(reply, context));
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
  auto asset = asset_response(assets_, path ? path : "/", config_.content_security_policy);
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
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(asset->status), asset->reason.c_str());
  webkit_uri_scheme_response_set_content_type(response, asset->mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : asset->headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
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
  const auto verdict = decide_navigation(uri ? uri : "", kPageOrigin, kAssetScheme,
                                         type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION,
                                         webkit_navigation_action_is_user_gesture(action));
  if (verdict.kind == NavigationDecision::Kind::Allow) return false;

  // Never inside the window; a web link the user followed opens in the system browser.
  webkit_policy_decision_ignore(decision);
  if (verdict.kind == NavigationDecision::Kind::OpenInBrowser) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(verdict.href.c_str(), nullptr, &error)) {
      log::warn(kTarget, "could not open {} in the browser: {}", verdict.href,
                error ? error->message : "unknown error");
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
  const std::string script = bridge_script(BridgeTransport::WebKit, kAutomation, config_.held_events, bridge_.key());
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
                     if (event == WEBKIT_LOAD_STARTED) app->events_.page_loading();
                     if (event == WEBKIT_LOAD_FINISHED) app->events_.page_loaded();
                   }),
                   this);
  g_signal_connect(view_, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self) {
                     log::warn(kTarget, "the page's process ended ({}); reloading",
                               reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory");
                     static_cast<LinuxApp*>(self)->events_.page_gone();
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
