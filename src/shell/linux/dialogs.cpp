#include "shell/linux/dialogs.h"

#include <glib/gstdio.h>

#include <string>

#include "shell/operations.h"

namespace shell::dialogs {
namespace {

struct Pending {
  Done done;
  bool multiple = false;
};

void on_chooser_response(GtkNativeDialog* dialog, int response, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  Json result = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    if (pending->multiple) {
      result = Json::array();
      GSList* names = gtk_file_chooser_get_filenames(chooser);
      for (GSList* n = names; n; n = n->next) result.push_back(static_cast<char*>(n->data));
      g_slist_free_full(names, g_free);
    } else if (gchar* name = gtk_file_chooser_get_filename(chooser)) {
      result = name;
      g_free(name);
    }
  }
  Done done = std::move(pending->done);
  delete pending;
  g_object_unref(dialog);
  done(std::move(result));
}

void show_chooser(GtkWindow* parent, const Json& args, GtkFileChooserAction action, Done done) {
  const bool save = action == GTK_FILE_CHOOSER_ACTION_SAVE;
  const std::string title = string_arg(args, "title", save ? "Save" : "Open");
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.c_str(), parent, action,
                                                             save ? "_Save" : "_Open", "_Cancel");
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  const bool multiple = !save && flag_arg(args, "multiple");
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  const std::string start = string_arg(args, "defaultPath");
  if (!start.empty()) {
    if (g_file_test(start.c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(chooser, start.c_str());
    } else if (save) {
      gchar* dir = g_path_get_dirname(start.c_str());
      gchar* base = g_path_get_basename(start.c_str());
      if (g_file_test(dir, G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(chooser, dir);
      gtk_file_chooser_set_current_name(chooser, base);
      g_free(dir);
      g_free(base);
    } else {
      gtk_file_chooser_set_filename(chooser, start.c_str());
    }
  }
  auto* pending = new Pending{std::move(done), multiple};
  g_signal_connect(dialog, "response", G_CALLBACK(on_chooser_response), pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace

void message(GtkWindow* parent, const Json& args, Done done) {
  const std::string kind = string_arg(args, "kind", "info");
  const GtkMessageType type =
      kind == "error" ? GTK_MESSAGE_ERROR : kind == "warning" ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO;
  GtkWidget* dialog = gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
                                             GTK_BUTTONS_OK, "%s", string_arg(args, "message").c_str());
  const std::string title = string_arg(args, "title");
  if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, int, gpointer data) {
                     auto* pending = static_cast<Pending*>(data);
                     Done finish = std::move(pending->done);
                     delete pending;
                     gtk_widget_destroy(GTK_WIDGET(d));
                     finish(nullptr);
                   }),
                   new Pending{std::move(done)});
  gtk_widget_show(dialog);
}

void open(GtkWindow* parent, const Json& args, Done done) {
  show_chooser(parent, args,
               flag_arg(args, "directory") ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
               std::move(done));
}

void save(GtkWindow* parent, const Json& args, Done done) {
  show_chooser(parent, args, GTK_FILE_CHOOSER_ACTION_SAVE, std::move(done));
}

}  // namespace shell::dialogs
