/*
 * Shows GTK's save chooser and returns the path the user settled on, with the chosen filter's
 * extension added where needed. The ask method loops: show_chooser runs one showing, the name is
 * completed, and user_allows_replacing asks about an existing file only when completion changed
 * the name. A refusal feeds the completed name, folder and filter into the next showing through
 * Start. Filters travel between showings as indexes into the request's list, since the GTK objects
 * are made anew each time.
 */
#include "shell/gtk/gtk_save_dialog.hpp"

#include <gtk/gtk.h>

#include <system_error>

namespace vx::shell::gtk {

namespace {

using platform::save_dialog::FileFilter;

// What one showing of the chooser answered.
struct Shown {
  // Empty when the user cancelled or the choice has no local file name.
  std::optional<std::filesystem::path> path;
  std::optional<std::size_t> filter;  // the filter chosen when it was accepted
};

// Where the next showing starts: the request's name at first, the user's own after a refused
// replacement.
struct Start {
  std::string name;
  std::optional<std::filesystem::path> folder;
  std::optional<std::size_t> filter;
};

Shown show_chooser(const std::string& title, const std::vector<FileFilter>& filters, const Start& start) {
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(), nullptr,
                                                             GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  // Filled in the order of the request's filters, so a position here is also an index there.
  std::vector<GtkFileFilter*> added;
  for (const auto& filter : filters) {
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
    for (const auto& extension : filter.extensions) {
      gtk_file_filter_add_pattern(gtk_filter, platform::save_dialog::extension_pattern(extension).c_str());
    }
    gtk_file_chooser_add_filter(chooser, gtk_filter);  // the chooser takes the floating reference
    added.push_back(gtk_filter);
  }
  // With no filter given, or an index past the end, the chooser keeps its own default.
  if (start.filter && *start.filter < added.size()) gtk_file_chooser_set_filter(chooser, added[*start.filter]);
  if (start.folder) gtk_file_chooser_set_current_folder(chooser, start.folder->c_str());
  if (!start.name.empty()) gtk_file_chooser_set_current_name(chooser, start.name.c_str());

  Shown shown;
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    // Null when the choice has no local path; otherwise a newly allocated string that must be
    // freed here.
    if (gchar* name = gtk_file_chooser_get_filename(chooser)) {
      shown.path = std::filesystem::path(name);
      g_free(name);
    }
    GtkFileFilter* chosen = gtk_file_chooser_get_filter(chooser);
    // Turns the chosen object back into its index by comparing pointers. If nothing matches, the
    // filter stays empty.
    for (std::size_t i = 0; i < added.size(); ++i) {
      if (added[i] == chosen) shown.filter = i;
    }
  }
  g_object_unref(dialog);
  return shown;
}

// The chooser's own question for a file that exists, asked for a name it never saw.
bool user_allows_replacing(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  // Only the last folder's name is shown: for /a/b/shot.png the question says "b".
  const std::string folder = path.parent_path().filename().string();
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE,
                                             "A file named “%s” already exists.  Do you want to replace it?",
                                             name.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog),
                                           "The file already exists in “%s”.  Replacing it will overwrite its "
                                           "contents.",
                                           folder.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), "_Cancel", GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), "_Replace", GTK_RESPONSE_ACCEPT);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  // Closing the dialog or pressing Escape gives another response and so counts as a refusal.
  return response == GTK_RESPONSE_ACCEPT;
}

}  // namespace

// The constructing thread is remembered as the main thread, and ask compares its caller with it.
GtkSaveDialog::GtkSaveDialog() : main_thread_(std::this_thread::get_id()) {}

Result<std::optional<std::filesystem::path>> GtkSaveDialog::ask(std::string default_name,
                                                                std::vector<FileFilter> filters, std::string title) {
  if (std::this_thread::get_id() != main_thread_) return Err{"The save dialog can only be shown on the main thread"};
  if (!gdk_display_get_default()) return Err{"No display to show the save dialog on"};

  Start start{std::move(default_name), std::nullopt, std::nullopt};
  for (;;) {
    const Shown shown = show_chooser(title, filters, start);
    // Cancelling is a success holding an empty optional, so callers can tell it from an Err.
    if (!shown.path) return std::optional<std::filesystem::path>();
    const std::filesystem::path completed =
        platform::save_dialog::with_filter_extension(*shown.path, filters, shown.filter);
    std::error_code ec;
    // The chooser confirmed what the user typed; a name it completed needs the same question.
    if (completed == *shown.path || !std::filesystem::exists(completed, ec) || user_allows_replacing(completed)) {
      return std::optional<std::filesystem::path>(completed);
    }
    // For example, "shot" completed to "shot.png" and refused reopens the chooser in the same
    // folder with "shot.png" filled in and the same filter selected.
    start = Start{completed.filename().string(), completed.parent_path(), shown.filter};
  }
}

}  // namespace vx::shell::gtk
