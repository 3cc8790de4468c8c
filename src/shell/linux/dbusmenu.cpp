#include "shell/linux/dbusmenu.h"

#include <exception>

#include "shell/log.h"

namespace shell {
namespace {

constexpr const char* kTarget = "shell::tray";
constexpr guint kRevision = 1;

constexpr const char* kXml = R"xml(<node>
  <interface name="com.canonical.dbusmenu">
    <method name="GetLayout">
      <arg type="i" name="parentId" direction="in"/>
      <arg type="i" name="recursionDepth" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="u" name="revision" direction="out"/>
      <arg type="(ia{sv}av)" name="layout" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="a(ia{sv})" name="properties" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="eventId" direction="in"/>
      <arg type="v" name="data" direction="in"/>
      <arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" name="events" direction="in"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg type="i" name="id" direction="in"/>
      <arg type="b" name="needUpdate" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="ai" name="updatesNeeded" direction="out"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})" name="updatedProps"/>
      <arg type="a(ias)" name="removedProps"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg type="u" name="revision"/>
      <arg type="i" name="parent"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg type="i" name="id"/>
      <arg type="u" name="timestamp"/>
    </signal>
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
  </interface>
</node>)xml";

GDBusInterfaceInfo* interface_info() {
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
  return node->interfaces[0];
}

bool wanted(GVariant* names, const char* name) {
  if (!names || g_variant_n_children(names) == 0) return true;
  GVariantIter iter;
  const char* n = nullptr;
  g_variant_iter_init(&iter, names);
  while (g_variant_iter_next(&iter, "&s", &n)) {
    if (g_strcmp0(n, name) == 0) return true;
  }
  return false;
}

void unknown_item(GDBusMethodInvocation* invocation, int id) {
  g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no menu item %d", id);
}

}  // namespace

std::string DbusMenu::wire_label(std::string_view label) {
  std::string out;
  out.reserve(label.size());
  for (char c : label) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

DbusMenu::DbusMenu(std::vector<MenuEntry> entries, Activate on_activate)
    : entries_(std::move(entries)), on_activate_(std::move(on_activate)) {}

DbusMenu::~DbusMenu() {
  if (registration_) g_dbus_connection_unregister_object(connection_, registration_);
  if (connection_) g_object_unref(connection_);
}

std::expected<void, std::string> DbusMenu::export_on(GDBusConnection* connection, const std::string& path) {
  static const GDBusInterfaceVTable vtable = {&DbusMenu::on_call, &DbusMenu::on_get, nullptr, {}};
  GError* error = nullptr;
  const guint id = g_dbus_connection_register_object(connection, path.c_str(), interface_info(), &vtable, this,
                                                     nullptr, &error);
  if (!id) {
    std::string message = error ? error->message : "unknown error";
    g_clear_error(&error);
    return std::unexpected("export the menu: " + message);
  }
  connection_ = G_DBUS_CONNECTION(g_object_ref(connection));
  registration_ = id;
  return {};
}

GVariant* DbusMenu::properties(int id, GVariant* names) const {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  auto add = [&](const char* name, GVariant* value) {
    if (wanted(names, name)) {
      g_variant_builder_add(&b, "{sv}", name, value);
    } else {
      g_variant_unref(g_variant_ref_sink(value));
    }
  };
  if (id == 0) {
    add("children-display", g_variant_new_string("submenu"));
  } else {
    const MenuEntry& e = entries_[static_cast<size_t>(id - 1)];
    if (e.separator) {
      add("type", g_variant_new_string("separator"));
    } else {
      add("label", g_variant_new_string(wire_label(e.label).c_str()));
      add("enabled", g_variant_new_boolean(TRUE));
    }
    add("visible", g_variant_new_boolean(TRUE));
  }
  return g_variant_builder_end(&b);
}

GVariant* DbusMenu::layout(int id, int depth, GVariant* names) const {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  if (id == 0 && depth != 0) {
    for (size_t i = 1; i <= entries_.size(); ++i) {
      g_variant_builder_add(&children, "v", layout(static_cast<int>(i), depth < 0 ? -1 : depth - 1, names));
    }
  }
  return g_variant_new("(i@a{sv}av)", id, properties(id, names), &children);
}

void DbusMenu::activate(int id) {
  if (id <= 0 || !on_activate_) return;
  const MenuEntry& e = entries_[static_cast<size_t>(id - 1)];
  if (e.separator) return;
  try {
    on_activate_(e.id);
  } catch (const std::exception& ex) {
    log::error(kTarget, "menu item {} failed: {}", e.id, ex.what());
  } catch (...) {
    log::error(kTarget, "menu item {} failed", e.id);
  }
}

void DbusMenu::call(const char* method, GVariant* params, GDBusMethodInvocation* invocation) {
  const std::string_view m = method;
  if (m == "GetLayout") {
    gint32 parent = 0, depth = -1;
    GVariant* names = nullptr;
    g_variant_get(params, "(ii@as)", &parent, &depth, &names);
    if (known(parent)) {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u@(ia{sv}av))", kRevision,
                                                                      layout(parent, depth, names)));
    } else {
      unknown_item(invocation, parent);
    }
    g_variant_unref(names);
  } else if (m == "GetGroupProperties") {
    GVariant* ids = nullptr;
    GVariant* names = nullptr;
    g_variant_get(params, "(@ai@as)", &ids, &names);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
    const size_t n = g_variant_n_children(ids);
    // An empty list asks for every item.
    for (size_t i = 0; i < (n ? n : entries_.size() + 1); ++i) {
      gint32 id = static_cast<gint32>(i);
      if (n) g_variant_get_child(ids, i, "i", &id);
      if (known(id)) g_variant_builder_add(&b, "(i@a{sv})", id, properties(id, names));
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &b));
    g_variant_unref(ids);
    g_variant_unref(names);
  } else if (m == "GetProperty") {
    gint32 id = 0;
    const char* name = nullptr;
    g_variant_get(params, "(i&s)", &id, &name);
    if (!known(id)) return unknown_item(invocation, id);
    GVariant* props = g_variant_ref_sink(properties(id, nullptr));
    GVariant* value = g_variant_lookup_value(props, name, nullptr);
    g_variant_unref(props);
    if (!value) {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                            "menu item %d has no property %s", id, name);
      return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
    g_variant_unref(value);
  } else if (m == "Event") {
    gint32 id = 0;
    const char* event = nullptr;
    g_variant_get(params, "(i&svu)", &id, &event, nullptr, nullptr);
    if (!known(id)) return unknown_item(invocation, id);
    const bool clicked = g_strcmp0(event, "clicked") == 0;
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (clicked) activate(id);
  } else if (m == "EventGroup") {
    GVariantIter* events = nullptr;
    g_variant_get(params, "(a(isvu))", &events);
    std::vector<int> clicked;
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    gint32 id = 0;
    const char* event = nullptr;
    GVariant* data = nullptr;
    guint32 timestamp = 0;
    while (g_variant_iter_next(events, "(i&svu)", &id, &event, &data, &timestamp)) {
      if (!known(id)) {
        g_variant_builder_add(&errors, "i", id);
      } else if (g_strcmp0(event, "clicked") == 0) {
        clicked.push_back(id);
      }
      g_variant_unref(data);
    }
    g_variant_iter_free(events);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
    for (int c : clicked) activate(c);
  } else if (m == "AboutToShow") {
    gint32 id = 0;
    g_variant_get(params, "(i)", &id);
    if (!known(id)) return unknown_item(invocation, id);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
  } else if (m == "AboutToShowGroup") {
    GVariantIter* ids = nullptr;
    g_variant_get(params, "(ai)", &ids);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    gint32 id = 0;
    while (g_variant_iter_next(ids, "i", &id)) {
      if (!known(id)) g_variant_builder_add(&errors, "i", id);
    }
    g_variant_iter_free(ids);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@aiai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0), &errors));
  } else {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s",
                                          method);
  }
}

void DbusMenu::on_call(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* params,
                       GDBusMethodInvocation* invocation, gpointer self) {
  try {
    static_cast<DbusMenu*>(self)->call(method, params, invocation);
  } catch (const std::exception& e) {
    log::error(kTarget, "menu call {} failed: {}", method, e.what());
  }
}

GVariant* DbusMenu::on_get(GDBusConnection*, const char*, const char*, const char*, const char* property,
                           GError** error, gpointer) {
  const std::string_view p = property;
  if (p == "Version") return g_variant_new_uint32(3);
  if (p == "TextDirection") return g_variant_new_string("ltr");
  if (p == "Status") return g_variant_new_string("normal");
  if (p == "IconThemePath") return g_variant_new_strv(nullptr, 0);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
  return nullptr;
}

}  // namespace shell
