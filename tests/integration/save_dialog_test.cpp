// The GTK save dialog on the test display. The dialog runs its own nested loop, so the test plays
// the user from a timeout on the same loop: it finds the chooser window GTK put up, checks what it
// shows, and answers it.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "shell/gtk/gtk_save_dialog.hpp"

namespace {

using vx::platform::save_dialog::FileFilter;
using vx::shell::gtk::GtkSaveDialog;

bool matches(GtkFileFilter* filter, const char* name) {
  GtkFileFilterInfo info{};
  info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
  info.display_name = name;
  return gtk_file_filter_filter(filter, &info);
}

class SaveDialogOnDisplay : public testing::Test {
 protected:
  void SetUp() override {
    // The portal would put the dialog in another process, out of the test's reach.
    g_setenv("GTK_USE_PORTAL", "0", TRUE);
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  }

  // Runs `user` on the chooser window once it is on screen; gives up (cancelling) after a bound
  // that only keeps a broken build from hanging.
  void when_shown(std::function<void(GtkFileChooserDialog*)> user) {
    user_ = std::move(user);
    polls_ = 0;
    g_timeout_add(20, [](gpointer p) -> gboolean {
      auto* self = static_cast<SaveDialogOnDisplay*>(p);
      GList* windows = gtk_window_list_toplevels();
      GtkFileChooserDialog* found = nullptr;
      for (GList* w = windows; w; w = w->next) {
        if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_mapped(GTK_WIDGET(w->data))) {
          found = GTK_FILE_CHOOSER_DIALOG(w->data);
        }
      }
      g_list_free(windows);
      if (found) {
        self->user_(found);
        return G_SOURCE_REMOVE;
      }
      return ++self->polls_ < 1000 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
    }, this);
  }

  std::function<void(GtkFileChooserDialog*)> user_;
  int polls_ = 0;
};

// Closing without a choice is no path, not an error; what the dialog showed is checked on the way.
TEST_F(SaveDialogOnDisplay, ShowsTheRequestAndAnswersNoPathWhenClosed) {
  GtkSaveDialog dialog;
  bool shown = false;
  std::string shown_title, shown_name;
  std::vector<std::string> filter_names;
  std::vector<std::vector<bool>> filter_matches;  // per filter: shot.png, SHOT.JPG, notes.txt
  when_shown([&](GtkFileChooserDialog* window) {
    shown = true;
    auto* chooser = GTK_FILE_CHOOSER(window);
    shown_title = gtk_window_get_title(GTK_WINDOW(window));
    if (gchar* name = gtk_file_chooser_get_current_name(chooser)) {
      shown_name = name;
      g_free(name);
    }
    GSList* filters = gtk_file_chooser_list_filters(chooser);
    for (GSList* f = filters; f; f = f->next) {
      auto* filter = GTK_FILE_FILTER(f->data);
      filter_names.push_back(gtk_file_filter_get_name(filter));
      filter_matches.push_back({matches(filter, "shot.png"), matches(filter, "SHOT.JPG"), matches(filter, "notes.txt")});
    }
    g_slist_free(filters);
    gtk_dialog_response(GTK_DIALOG(window), GTK_RESPONSE_CANCEL);
  });

  auto answer = dialog.ask("screenshot_2025-03-03_09-05-07.png",
                           {{"PNG Files", {"png"}}, {"JPEG Files", {"jpg", "jpeg"}}, {"All Files", {"*"}}},
                           "Save Screenshot As");

  ASSERT_TRUE(shown);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_FALSE(answer->has_value());
  EXPECT_EQ(shown_title, "Save Screenshot As");
  EXPECT_EQ(shown_name, "screenshot_2025-03-03_09-05-07.png");
  EXPECT_EQ(filter_names, (std::vector<std::string>{"PNG Files", "JPEG Files", "All Files"}));
  EXPECT_EQ(filter_matches, (std::vector<std::vector<bool>>{
                                {true, false, false}, {false, true, false}, {true, true, true}}));
}

TEST_F(SaveDialogOnDisplay, RefusesOtherThreads) {
  GtkSaveDialog dialog;
  std::optional<std::string> error;
  std::thread([&] {
    auto answer = dialog.ask("a.png", {}, "");
    if (!answer.ok()) error = answer.error();
  }).join();
  EXPECT_EQ(error, "The save dialog can only be shown on the main thread");
}

}  // namespace
