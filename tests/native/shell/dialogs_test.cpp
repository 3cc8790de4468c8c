/*
 * Drives the open, save and message dialogs as live GTK windows. Each test hands over a callback
 * that fills an optional, lets shown_dialog turn the main loop until a dialog is visible, sends it
 * a response in place of a click, and turns the loop again until the optional is set. The tests
 * iterate the main loop themselves, so the loop has to be pumped before a dialog's state or answer
 * is looked at.
 */
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <filesystem>

#include "shell/linux/dialogs.h"
#include "test_home.h"

namespace fs = std::filesystem;
using shell::Json;

namespace {

// The dialogs are real GTK windows: find the one shown and answer it as a user would.
template <typename T>
T* shown_dialog() {
  // 200 rounds with a 10 ms pause bound the search to about two seconds of sleeping; after that
  // the caller gets null and asserts on it.
  for (int i = 0; i < 200; ++i) {
    while (gtk_events_pending()) gtk_main_iteration();
    GList* windows = gtk_window_list_toplevels();
    T* found = nullptr;
    for (GList* w = windows; w; w = w->next) {
      if (G_TYPE_CHECK_INSTANCE_TYPE(w->data, gtk_file_chooser_dialog_get_type()) ||
          G_TYPE_CHECK_INSTANCE_TYPE(w->data, gtk_message_dialog_get_type())) {
        if (gtk_widget_get_visible(GTK_WIDGET(w->data))) found = static_cast<T*>(w->data);
      }
    }
    // The list belongs to the caller but the windows in it do not, so just the list is freed and
    // `found` stays usable.
    g_list_free(windows);
    if (found) return found;
    g_usleep(10000);
  }
  return nullptr;
}

class Dialogs : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so no test sees a null parent_.
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
    parent_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_widget_show(GTK_WIDGET(parent_));
  }
  GtkWindow* parent_ = nullptr;
};

}  // namespace

TEST_F(Dialogs, OpenFolderStartsInTheGivenFolderAndReturnsTheChoice) {
  const fs::path start = test_home() / "projects";
  fs::create_directories(start / "alpha");
  std::optional<Json> result;
  shell::dialogs::open(parent_, Json{{"directory", true}, {"defaultPath", start.string()}, {"title", "Pick"}},
                       [&](Json r) { result = std::move(r); });
  auto* dialog = shown_dialog<GtkDialog>();
  ASSERT_NE(dialog, nullptr);
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Pick");
  // The chooser may reach its folder some time after it is shown, so this polls before selecting a
  // file inside it.
  for (int i = 0; i < 100; ++i) {
    while (gtk_events_pending()) gtk_main_iteration();
    // GTK returns a newly allocated string, or null while there is no current folder.
    gchar* current = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
    const bool there = current && start == current;
    g_free(current);
    if (there) break;
    g_usleep(10000);
  }
  ASSERT_TRUE(gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(dialog), (start / "alpha").c_str()));
  gtk_dialog_response(dialog, GTK_RESPONSE_ACCEPT);
  while (!result && gtk_events_pending()) gtk_main_iteration();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, (start / "alpha").string());
}

TEST_F(Dialogs, CancellingAnswersNullAndAMessageAnswersOnceDismissed) {
  std::optional<Json> opened;
  shell::dialogs::save(parent_, Json{{"defaultPath", (test_home() / "out.txt").string()}},
                       [&](Json r) { opened = std::move(r); });
  auto* chooser = shown_dialog<GtkDialog>();
  ASSERT_NE(chooser, nullptr);
  gtk_dialog_response(chooser, GTK_RESPONSE_CANCEL);
  while (!opened && gtk_events_pending()) gtk_main_iteration();
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->is_null());

  std::optional<Json> dismissed;
  shell::dialogs::message(parent_, Json{{"message", "Runner stopped"}, {"kind", "warning"}, {"title", "Tarvel"}},
                          [&](Json r) { dismissed = std::move(r); });
  auto* message = shown_dialog<GtkDialog>();
  ASSERT_NE(message, nullptr);
  // Showing the message must not answer it; the response below does.
  EXPECT_FALSE(dismissed.has_value());
  gtk_dialog_response(message, GTK_RESPONSE_OK);
  while (!dismissed && gtk_events_pending()) gtk_main_iteration();
  ASSERT_TRUE(dismissed.has_value());
  EXPECT_TRUE(dismissed->is_null());
}
