#include "shell/gtk/gtk_clipboard.hpp"

#include <gtk/gtk.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "support/image.hpp"

namespace vx::shell::gtk {

namespace {

// zlib's fastest level: the clipboard copy waits on the encoding, and the bytes stay in memory.
constexpr int kPngLevel = 1;
constexpr const char* kPngTarget = "image/png";

using Bytes = std::vector<uint8_t>;

void serve_png(::GtkClipboard*, GtkSelectionData* selection, guint, gpointer data) {
  const auto* png = static_cast<const Bytes*>(data);
  gtk_selection_data_set(selection, gdk_atom_intern_static_string(kPngTarget), 8, png->data(),
                         static_cast<gint>(png->size()));
}

void release_png(::GtkClipboard*, gpointer data) { delete static_cast<Bytes*>(data); }

// Whether a window of this process owns CLIPBOARD now.
bool owned(GdkDisplay* display) {
  return gdk_selection_owner_get_for_display(display, GDK_SELECTION_CLIPBOARD) != nullptr;
}

constexpr const char* kNoDisplay = "No display to hold the clipboard";
constexpr const char* kRefused = "The clipboard refused ownership";

// Runs `take` on the main thread; what it answers, or why it could not run.
template <class F>
Status on_main(MainThread& main, F take) {
  try {
    return main.invoke(std::move(take));
  } catch (const std::exception& e) {
    return Err{std::string(e.what())};
  }
}

}  // namespace

GtkSystemClipboard::GtkSystemClipboard(MainThread& main) : main_(main) {}

Status GtkSystemClipboard::set_image(uint32_t width, uint32_t height, std::span<const uint8_t> rgba) {
  auto encoded = image::encode_png(rgba, width, height, kPngLevel);
  if (!encoded) return Err{encoded.take_error()};
  return set_png(std::move(*encoded));
}

Status GtkSystemClipboard::set_png(std::vector<uint8_t> bytes) {
  auto png = std::make_unique<Bytes>(std::move(bytes));
  return on_main(main_, [&png]() -> Status {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return Err{std::string(kNoDisplay)};
    ::GtkClipboard* clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
    static const GtkTargetEntry targets[] = {{const_cast<gchar*>(kPngTarget), 0, 0}};
    // On success the clipboard owns the bytes and frees them when it is next replaced.
    if (!gtk_clipboard_set_with_data(clipboard, targets, G_N_ELEMENTS(targets), serve_png, release_png, png.get())) {
      return Err{std::string(kRefused)};
    }
    png.release();
    gtk_clipboard_set_can_store(clipboard, targets, G_N_ELEMENTS(targets));
    if (!owned(display)) return Err{std::string(kRefused)};
    return {};
  });
}

Status GtkSystemClipboard::set_text(std::string text) {
  return on_main(main_, [&text]() -> Status {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return Err{std::string(kNoDisplay)};
    ::GtkClipboard* clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
    if (!owned(display)) return Err{std::string(kRefused)};
    gtk_clipboard_set_can_store(clipboard, nullptr, 0);
    return {};
  });
}

void GtkSystemClipboard::hand_over_at_quit() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !owned(display)) return;
  // Waits for the manager (GTK gives it a few seconds); returns at once when none runs.
  gtk_clipboard_store(gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD));
}

}  // namespace vx::shell::gtk
