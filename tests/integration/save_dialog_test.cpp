// The GTK save dialog on the test display. The dialog runs its own nested loop, so the test plays
// the user from a timeout on the same loop: it finds the chooser window GTK put up, checks what it
// shows, and answers it, through GTK or at the keyboard (xdotool).
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "screenshot/save_dialogs.hpp"
#include "shell/fake_app.hpp"
#include "shell/gtk/gtk_save_dialog.hpp"
#include "support/base64.hpp"

// From gdk/gdkx.h, whose X11 macros (None, Status, ...) clash with the test's own names.
extern "C" unsigned long gdk_x11_window_get_xid(GdkWindow* window);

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

  // Runs `user` on the chooser window once it is on screen; gives up after a bound
  // that only keeps a broken build from hanging.
  void when_shown(std::function<void(GtkFileChooserDialog*)> user) {
    when_mapped(GTK_TYPE_FILE_CHOOSER_DIALOG,
                [user = std::move(user)](GtkWidget* w) { user(GTK_FILE_CHOOSER_DIALOG(w)); });
  }
  // The same for the question whether to replace a file.
  void when_asked_to_replace(std::function<void(GtkMessageDialog*)> user) {
    when_mapped(GTK_TYPE_MESSAGE_DIALOG, [user = std::move(user)](GtkWidget* w) { user(GTK_MESSAGE_DIALOG(w)); });
  }

  void when_mapped(GType type, std::function<void(GtkWidget*)> user) {
    struct Poll {
      GType type;
      std::function<void(GtkWidget*)> user;
      int polls = 0;
    };
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 20,
        [](gpointer p) -> gboolean {
          auto* poll = static_cast<Poll*>(p);
          GList* windows = gtk_window_list_toplevels();
          GtkWidget* found = nullptr;
          for (GList* w = windows; w; w = w->next) {
            if (G_TYPE_CHECK_INSTANCE_TYPE(w->data, poll->type) && gtk_widget_get_mapped(GTK_WIDGET(w->data))) {
              found = GTK_WIDGET(w->data);
            }
          }
          g_list_free(windows);
          if (found) {
            poll->user(found);
            return G_SOURCE_REMOVE;
          }
          return ++poll->polls < 1000 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        },
        new Poll{type, std::move(user)}, [](gpointer p) { delete static_cast<Poll*>(p); });
  }
};

// Plays the user at the keyboard: focuses the window (found by its id, never by where it is),
// selects the whole name, types `name` and presses Return. Runs beside the dialog's loop.
void type_name_and_return(GtkWidget* window, const std::string& name) {
  const std::string id = std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(window)));
  // "type" takes every later argument as text, so each step is a call of its own.
  const gchar* argv[] = {"sh",
                         "-c",
                         "xdotool windowfocus --sync \"$1\" key --clearmodifiers ctrl+a && "
                         "xdotool type --delay 20 -- \"$2\" && xdotool key Return",
                         "sh",
                         id.c_str(),
                         name.c_str(),
                         nullptr};
  GError* error = nullptr;
  if (!g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                     &error)) {
    ADD_FAILURE() << "xdotool: " << error->message;
    g_error_free(error);
  }
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A save as the page asks it: the command's task waits on its own thread while this (main) thread
// runs the GTK loop and the app's main-thread work, where the dialog opens.
class SaveWithDialog : public SaveDialogOnDisplay {
 protected:
  void SetUp() override {
    SaveDialogOnDisplay::SetUp();
    if (IsSkipped()) return;
    std::string tmpl = (std::filesystem::temp_directory_path() / "vx-save-dialog-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    app_.manage<vx::platform::save_dialog::SaveDialog>(std::make_shared<GtkSaveDialog>());
    vx::screenshot::ScreenshotServices services;
    services.clock = vx::shared_system_clock();
    screenshots_ = std::make_shared<vx::screenshot::Screenshots>(std::move(services));
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  vx::Result<std::string> save(const std::string& bytes, const std::string& format) {
    std::atomic<bool> done = false;
    vx::Result<std::string> result = std::string();
    std::thread task([&] {
      result = vx::screenshot::save_screenshot_with_dialog(app_, *screenshots_, vx::base64::encode(bytes), format);
      done = true;
    });
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done) {
      // Past the bound a broken build would wait for good: close whatever dialog is still open.
      if (std::chrono::steady_clock::now() > bound) close_open_dialogs();
      const bool busy = g_main_context_iteration(nullptr, FALSE);
      if (app_.pump() == 0 && !busy) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    task.join();
    return result;
  }

  static void close_open_dialogs() {
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next) {
      if (GTK_IS_DIALOG(w->data) && gtk_widget_get_mapped(GTK_WIDGET(w->data))) {
        ADD_FAILURE() << "a dialog was still open: " << gtk_window_get_title(GTK_WINDOW(w->data));
        gtk_dialog_response(GTK_DIALOG(w->data), GTK_RESPONSE_CANCEL);
      }
    }
    g_list_free(windows);
  }

  // The user moves to the test's folder in the chooser, then types the name.
  void navigate_and_type(GtkFileChooserDialog* window, const std::string& name) {
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(window), dir_.c_str());
    type_name_and_return(GTK_WIDGET(window), name);
  }

  std::filesystem::path dir_;
  vx::shell::FakeApp app_;
  std::shared_ptr<vx::screenshot::Screenshots> screenshots_;
};

// Bytes that are not an image at all: whatever arrives is what lands.
constexpr char kRaw[] = "\x89PNG\r\n\x1a\n\0\xff\x01 not re-encoded";
const std::string kBytes(kRaw, sizeof kRaw - 1);

TEST_F(SaveWithDialog, ATypedNameWithoutExtensionGetsTheChosenFiltersAndTheExactBytes) {
  when_shown([&](GtkFileChooserDialog* window) { navigate_and_type(window, "typed shot"); });
  auto saved = save(kBytes, "jpg");
  const auto expected = dir_ / "typed shot.jpg";
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(*saved, "Screenshot saved to: " + expected.string());
  EXPECT_EQ(read_file(expected), kBytes);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), std::filesystem::directory_iterator()), 1);
}

// The completed name is a file that exists: the user is asked, as for a name typed in full.
TEST_F(SaveWithDialog, ACompletedNameThatExistsIsReplacedOnlyWhenTheUserSaysSo) {
  const auto existing = dir_ / "kept.png";
  { std::ofstream(existing) << "old"; }

  std::string shown_again;
  when_shown([&](GtkFileChooserDialog* window) { navigate_and_type(window, "kept"); });
  when_asked_to_replace([&](GtkMessageDialog* question) {
    when_shown([&](GtkFileChooserDialog* again) {
      if (gchar* name = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(again))) {
        shown_again = name;
        g_free(name);
      }
      gtk_dialog_response(GTK_DIALOG(again), GTK_RESPONSE_CANCEL);
    });
    gtk_dialog_response(GTK_DIALOG(question), GTK_RESPONSE_CANCEL);
  });
  auto refused = save(kBytes, "png");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Save cancelled by user");
  EXPECT_EQ(shown_again, "kept.png");
  EXPECT_EQ(read_file(existing), "old");

  when_shown([&](GtkFileChooserDialog* window) { navigate_and_type(window, "kept"); });
  when_asked_to_replace(
      [&](GtkMessageDialog* question) { gtk_dialog_response(GTK_DIALOG(question), GTK_RESPONSE_ACCEPT); });
  auto replaced = save(kBytes, "png");
  ASSERT_TRUE(replaced.ok()) << replaced.error();
  EXPECT_EQ(read_file(existing), kBytes);
}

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
      filter_matches.push_back(
          {matches(filter, "shot.png"), matches(filter, "SHOT.JPG"), matches(filter, "notes.txt")});
    }
    g_slist_free(filters);
    gtk_dialog_response(GTK_DIALOG(window), GTK_RESPONSE_CANCEL);
  });

  auto answer =
      dialog.ask("screenshot_2025-03-03_09-05-07.png",
                 {{"PNG Files", {"png"}}, {"JPEG Files", {"jpg", "jpeg"}}, {"All Files", {"*"}}}, "Save Screenshot As");

  ASSERT_TRUE(shown);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_FALSE(answer->has_value());
  EXPECT_EQ(shown_title, "Save Screenshot As");
  EXPECT_EQ(shown_name, "screenshot_2025-03-03_09-05-07.png");
  EXPECT_EQ(filter_names, (std::vector<std::string>{"PNG Files", "JPEG Files", "All Files"}));
  EXPECT_EQ(filter_matches,
            (std::vector<std::vector<bool>>{{true, false, false}, {false, true, false}, {true, true, true}}));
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
