#include "shell/tray_icon.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>

#include "shell/linux/dbusmenu.h"
#include "shell/linux/sni_image.h"
#include "shell/log.h"
#include "shell/main_thread.h"
#include "shell/markup.h"

namespace shell {
namespace {

constexpr const char* kTarget = "shell::tray";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

constexpr const char* kXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <method name="ProvideXdgActivationToken"><arg name="token" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

GDBusInterfaceInfo* item_info() {
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
  return node->interfaces[0];
}

std::atomic<unsigned> item_counter{0};

GVariant* no_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

}  // namespace

struct TrayIcon::Impl {
  TrayIconOptions options;
  std::string bus_name;
  std::string tooltip;
  Image image;
  std::vector<std::uint8_t> argb;  // the image as hosts want it

  GDBusConnection* connection = nullptr;
  GCancellable* cancellable = g_cancellable_new();
  guint registration = 0;
  guint own_id = 0;
  guint watch_id = 0;
  std::unique_ptr<DbusMenu> menu;
  bool name_owned = false;
  bool watcher_present = false;
  bool watcher_seen = false;
  GtkWidget* popup = nullptr;

  ~Impl() {
    g_cancellable_cancel(cancellable);
    if (own_id) g_bus_unown_name(own_id);
    if (watch_id) g_bus_unwatch_name(watch_id);
    if (registration) g_dbus_connection_unregister_object(connection, registration);
    menu.reset();
    if (connection) {
      g_dbus_connection_close(connection, nullptr, nullptr, nullptr);
      g_object_unref(connection);
    }
    g_object_unref(cancellable);
    if (popup) {
      gtk_widget_destroy(popup);
      g_object_unref(popup);
    }
  }

  std::string sni_id() const {
    const char* program = g_get_prgname();
    return program && *program ? std::string(program) + "-" + options.id : options.id;
  }

  GVariant* pixmaps() const {
    if (argb.empty()) return no_pixmaps();
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
    g_variant_builder_add(&b, "(ii@ay)", image.width, image.height, bytes);
    return g_variant_builder_end(&b);
  }

  GVariant* property(std::string_view name) const {
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string(sni_id().c_str());
    if (name == "Title") return g_variant_new_string(options.title.c_str());
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconPixmap") return pixmaps();
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return no_pixmaps();
    if (name == "IconName" || name == "IconThemePath" || name == "OverlayIconName" || name == "AttentionIconName" ||
        name == "AttentionMovieName") {
      return g_variant_new_string("");
    }
    // Hosts such as Plasma show the tooltip as rich text when it looks like markup.
    if (name == "ToolTip") {
      return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), escape_markup(tooltip).c_str(), "");
    }
    if (name == "ItemIsMenu") return g_variant_new_boolean(options.menu_on_left_click);
    if (name == "Menu") return g_variant_new_object_path(kMenuPath);
    return nullptr;
  }

  void emit(const char* signal) {
    if (!connection || !registration) return;
    g_dbus_connection_emit_signal(connection, nullptr, kItemPath, kItemInterface, signal, nullptr, nullptr);
  }

  void set_image(Image next) {
    if (next == image) return;
    argb = to_argb32(next);
    image = std::move(next);
    emit("NewIcon");
  }

  void set_tooltip(std::string next) {
    if (next == tooltip) return;
    tooltip = std::move(next);
    emit("NewToolTip");
  }

  void click(TrayButton button, int x, int y) {
    if (!options.on_click) return;
    try {
      options.on_click(TrayClick{button, true, false, x, y});
    } catch (const std::exception& e) {
      log::error(kTarget, "tray click handler failed: {}", e.what());
    } catch (...) {
      log::error(kTarget, "tray click handler failed");
    }
  }

  void choose(std::string_view item) {
    if (!options.on_menu) return;
    try {
      options.on_menu(item);
    } catch (const std::exception& e) {
      log::error(kTarget, "tray menu handler failed: {}", e.what());
    } catch (...) {
      log::error(kTarget, "tray menu handler failed");
    }
  }

  // For hosts that ask the item to show its menu itself (ContextMenu) rather than reading it.
  void popup_menu(int x, int y) {
    if (!gdk_display_get_default()) return;
    if (!popup) {
      popup = gtk_menu_new();
      g_object_ref_sink(popup);
      for (const auto& entry : options.menu) {
        GtkWidget* item = entry.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(entry.label.c_str());
        if (!entry.separator) {
          g_object_set_data_full(G_OBJECT(item), "tray-item", g_strdup(entry.id.c_str()), g_free);
          g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer self) {
                             const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "tray-item"));
                             static_cast<Impl*>(self)->choose(id ? id : "");
                           }),
                           this);
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(popup), item);
      }
      gtk_widget_show_all(popup);
    }
    // Hosts call without a pointer event of ours, so the menu is placed at the position they
    // give, on the root window.
    GdkDisplay* display = gdk_display_get_default();
    GdkWindow* root = gdk_get_default_root_window();
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    if (!root || !seat) return;
    // GTK places and grabs for a menu from the event that opened it; this one stands for the
    // host's click.
    GdkEvent* event = gdk_event_new(GDK_BUTTON_RELEASE);
    event->button.window = GDK_WINDOW(g_object_ref(root));
    event->button.send_event = TRUE;
    event->button.time = GDK_CURRENT_TIME;
    event->button.button = GDK_BUTTON_SECONDARY;
    event->button.x = event->button.x_root = x;
    event->button.y = event->button.y_root = y;
    gdk_event_set_device(event, gdk_seat_get_pointer(seat));
    const GdkRectangle at{x, y, 1, 1};
    gtk_menu_popup_at_rect(GTK_MENU(popup), root, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, event);
    gdk_event_free(event);
  }

  void try_register() {
    if (!name_owned || !watcher_present) return;
    g_dbus_connection_call(
        connection, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
        g_variant_new("(s)", bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancellable,
        +[](GObject* source, GAsyncResult* result, gpointer self) {
          GError* error = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (reply) {
            g_variant_unref(reply);
            log::info(kTarget, "tray: {} registered with the StatusNotifierWatcher", static_cast<Impl*>(self)->bus_name);
            return;
          }
          if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            g_dbus_error_strip_remote_error(error);
            log::warn(kTarget, "tray: registering with the StatusNotifierWatcher failed: {}", error->message);
          }
          g_error_free(error);
        },
        this);
  }

  static void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* params,
                      GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const std::string_view m = method;
    gint32 x = 0, y = 0;
    if (m == "Activate" || m == "ContextMenu" || m == "SecondaryActivate") g_variant_get(params, "(ii)", &x, &y);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (m == "Activate") {
      if (self->options.menu_on_left_click) {
        self->popup_menu(x, y);
      } else {
        self->click(TrayButton::Left, x, y);
      }
    } else if (m == "ContextMenu") {
      self->popup_menu(x, y);
      self->click(TrayButton::Right, x, y);
    } else if (m == "SecondaryActivate") {
      self->click(TrayButton::Middle, x, y);
    }
    // Scroll and ProvideXdgActivationToken: nothing to do.
  }

  static GVariant* on_get(GDBusConnection*, const char*, const char*, const char*, const char* name, GError** error,
                          gpointer data) {
    GVariant* value = static_cast<Impl*>(data)->property(name);
    if (!value) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return value;
  }
};

std::expected<std::shared_ptr<TrayIcon>, std::string> TrayIcon::create(TrayIconOptions options) {
  auto impl = std::make_shared<Impl>();
  impl->options = std::move(options);
  impl->tooltip = impl->options.tooltip;
  impl->image = impl->options.image;
  impl->argb = to_argb32(impl->image);
  impl->menu = std::make_unique<DbusMenu>(impl->options.menu, [raw = impl.get()](std::string_view item) {
    raw->choose(item);
  });

  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (address) {
    impl->connection = g_dbus_connection_new_for_address_sync(
        address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
  }
  if (!impl->connection) {
    log::warn(kTarget, "tray: no session bus, so the tray icon cannot be shown: {}",
              error ? error->message : "unknown error");
    g_clear_error(&error);
    return std::shared_ptr<TrayIcon>(new TrayIcon(std::move(impl)));
  }

  static const GDBusInterfaceVTable vtable = {&Impl::on_call, &Impl::on_get, nullptr, {}};
  impl->registration = g_dbus_connection_register_object(impl->connection, kItemPath, item_info(), &vtable,
                                                         impl.get(), nullptr, &error);
  if (!impl->registration) {
    std::string message = error ? error->message : "unknown error";
    g_clear_error(&error);
    return std::unexpected("tray icon: " + message);
  }
  if (auto ok = impl->menu->export_on(impl->connection, kMenuPath); !ok) return std::unexpected("tray icon: " + ok.error());

  impl->bus_name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++item_counter);
  impl->own_id = g_bus_own_name_on_connection(
      impl->connection, impl->bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
      +[](GDBusConnection*, const char*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->name_owned = true;
        self->try_register();
      },
      +[](GDBusConnection*, const char* name, gpointer data) {
        static_cast<Impl*>(data)->name_owned = false;
        log::warn(kTarget, "tray: lost the bus name {}", name);
      },
      impl.get(), nullptr);
  impl->watch_id = g_bus_watch_name_on_connection(
      impl->connection, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection*, const char*, const char*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->watcher_present = true;
        self->watcher_seen = true;
        self->try_register();
      },
      +[](GDBusConnection*, const char*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (!self->watcher_seen && !self->watcher_present) {
          log::warn(kTarget, "tray: no StatusNotifierWatcher on the session bus; the icon shows once a tray host starts");
        } else if (self->watcher_present) {
          log::info(kTarget, "tray: the StatusNotifierWatcher left; waiting for it to come back");
        }
        self->watcher_seen = true;
        self->watcher_present = false;
      },
      impl.get(), nullptr);
  return std::shared_ptr<TrayIcon>(new TrayIcon(std::move(impl)));
}

TrayIcon::~TrayIcon() = default;

const std::string& TrayIcon::id() const { return impl_->options.id; }
const std::string& TrayIcon::bus_name() const { return impl_->bus_name; }
std::string TrayIcon::tooltip() const { return impl_->tooltip; }
Image TrayIcon::image() const { return impl_->image; }

void TrayIcon::set_appearance(std::optional<Image> image, std::string tooltip) {
  post_to_main([weak = std::weak_ptr<Impl>(impl_), image = std::move(image), tooltip = std::move(tooltip)]() mutable {
    auto impl = weak.lock();
    if (!impl) return;
    if (image) impl->set_image(std::move(*image));
    impl->set_tooltip(std::move(tooltip));
  });
}

}  // namespace shell
