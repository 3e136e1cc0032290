#include "shell/gtk/gtk_save_dialog.hpp"

#include <gtk/gtk.h>

namespace vx::shell::gtk {

GtkSaveDialog::GtkSaveDialog() : main_thread_(std::this_thread::get_id()) {}

Result<std::optional<std::filesystem::path>> GtkSaveDialog::ask(
    std::string default_name, std::vector<platform::save_dialog::FileFilter> filters, std::string title) {
  if (std::this_thread::get_id() != main_thread_) return Err{"The save dialog can only be shown on the main thread"};
  if (!gdk_display_get_default()) return Err{"No display to show the save dialog on"};

  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(), nullptr,
                                                             GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  for (const auto& filter : filters) {
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
    for (const auto& extension : filter.extensions) {
      gtk_file_filter_add_pattern(gtk_filter, platform::save_dialog::extension_pattern(extension).c_str());
    }
    gtk_file_chooser_add_filter(chooser, gtk_filter);  // the chooser takes the floating reference
  }
  if (!default_name.empty()) gtk_file_chooser_set_current_name(chooser, default_name.c_str());

  const gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog));
  std::optional<std::filesystem::path> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* name = gtk_file_chooser_get_filename(chooser)) {
      chosen = std::filesystem::path(name);
      g_free(name);
    }
  }
  g_object_unref(dialog);
  return chosen;
}

}  // namespace vx::shell::gtk
