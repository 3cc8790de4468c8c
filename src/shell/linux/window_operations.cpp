// The shell operations that need GTK: the window, dialogs and the desktop's opener.
#include "shell/linux/window_operations.h"

#include <glib.h>
#include <malloc.h>

#include "shell/base64.h"
#include "shell/linux/dialogs.h"
#include "shell/linux/opener.h"
#include "shell/operations.h"

namespace shell {

void add_window_operations(CommandTable& table, std::function<GtkWindow*()> window_of) {
  OperationRegistrar r{table};
  auto window = window_of;
  auto window_op = [&r, window](std::string name, std::function<Json(GtkWindow*)> fn) {
    r.sync("window." + std::move(name), {}, [window, fn = std::move(fn)](const Json&) { return fn(window()); });
  };
  window_op("show", [](GtkWindow* w) {
    gtk_widget_show(GTK_WIDGET(w));
    return Json();
  });
  window_op("hide", [](GtkWindow* w) {
    gtk_widget_hide(GTK_WIDGET(w));
    return Json();
  });
  window_op("close", [](GtkWindow* w) {
    gtk_window_close(w);  // as the close button
    return Json();
  });
  window_op("set_focus", [](GtkWindow* w) {
    gtk_window_present(w);
    return Json();
  });
  window_op("is_visible", [](GtkWindow* w) { return Json(gtk_widget_get_visible(GTK_WIDGET(w)) != FALSE); });
  window_op("size", [](GtkWindow* w) {
    int width = 0, height = 0;
    gtk_window_get_size(w, &width, &height);
    return Json{{"width", width}, {"height", height}};
  });
  // The window as it is on screen, as base64 PNG (null while it is not shown). Read back from the
  // display server, so it also works where the web view draws without OpenGL and cannot snapshot.
  window_op("screenshot", [](GtkWindow* w) {
    GdkWindow* shown = gtk_widget_get_window(GTK_WIDGET(w));
    if (!shown || !gtk_widget_get_visible(GTK_WIDGET(w))) return Json();
    GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(shown, 0, 0, gdk_window_get_width(shown), gdk_window_get_height(shown));
    if (!pixbuf) return Json();
    gchar* png = nullptr;
    gsize size = 0;
    const bool saved = gdk_pixbuf_save_to_buffer(pixbuf, &png, &size, "png", nullptr, nullptr) != FALSE;
    g_object_unref(pixbuf);
    if (!saved) return Json();
    Json result(base64_encode(std::string_view(png, size)));
    g_free(png);
    return result;
  });
  window_op("start_dragging", [](GtkWindow* w) {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return Json();
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(w, 1, x, y, GDK_CURRENT_TIME);
    return Json();
  });
  r.sync("window.set_size", {{"width", ArgType::NonNegativeInteger}, {"height", ArgType::NonNegativeInteger}},
         [window](const Json& a) {
           gtk_window_resize(window(), std::max(1, a["width"].get<int>()), std::max(1, a["height"].get<int>()));
           return Json();
         });
  // The urgency hint stands for the count; a flash has no other form here.
  r.sync("window.request_attention", {{"count", ArgType::NonNegativeInteger}, {"flash", ArgType::Boolean}},
         [window](const Json& a) {
           gtk_window_set_urgency_hint(window(), a["count"].get<std::uint64_t>() > 0);
           return Json();
         });
  add_dialog_operations(table, DialogBackend{
      [window](const Json& a, DialogDone done) { dialogs::message(window(), a, std::move(done)); },
      [window](const Json& a, DialogDone done) { dialogs::open(window(), a, std::move(done)); },
      [window](const Json& a, DialogDone done) { dialogs::save(window(), a, std::move(done)); }});
  r.sync("opener.open", {{"target", ArgType::String}},
         [](const Json& a) { return null_result(open_with_desktop(a["target"].get<std::string>())); });
}


void release_free_memory() { malloc_trim(0); }

}  // namespace shell
