/*
 * Puts images, text, HTML and saved snapshots on the X11 CLIPBOARD selection and serves them to
 * whichever program asks. A write prepares its payload on the calling thread, then on_main blocks
 * while the main thread takes ownership. Apart from plain text, which GTK keeps itself, the
 * payload is a heap object handed to GTK with two callbacks: a serve_ function answers requests
 * and a release_ function deletes the object. Writes also mark their formats as storable, which is
 * what lets hand_over_at_quit pass them on.
 */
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

// GTK may call this many times for one write, once per paste, so the bytes are only read here and
// must live until release_png.
void serve_png(::GtkClipboard*, GtkSelectionData* selection, guint, gpointer data) {
  const auto* png = static_cast<const Bytes*>(data);
  // The 8 is the size of one data unit in bits, so the length that follows counts bytes.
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
  // An exception out of invoke becomes an Err like any other failure. The lambdas passed in
  // capture locals by reference, which holds only because invoke waits for their answer.
  try {
    return main.invoke(std::move(take));
  } catch (const std::exception& e) {
    return Err{std::string(e.what())};
  }
}

}  // namespace

GtkSystemClipboard::GtkSystemClipboard(MainThread& main) : main_(main) {}

Status GtkSystemClipboard::set_image(uint32_t width, uint32_t height, std::span<const uint8_t> rgba) {
  // A failed encoding returns before the clipboard is touched, so its earlier content stays.
  auto encoded = image::encode_png(rgba, width, height, kPngLevel);
  if (!encoded) return Err{encoded.take_error()};
  return set_png(std::move(*encoded));
}

Status GtkSystemClipboard::set_png(std::vector<uint8_t> bytes) {
  // On the heap because GTK keeps the address after this function returns. If ownership is
  // refused, the unique_ptr still frees the bytes.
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
    // Only after success: GTK ignores release_png when the call above fails, so letting go any
    // earlier would leak the bytes.
    png.release();
    gtk_clipboard_set_can_store(clipboard, targets, G_N_ELEMENTS(targets));
    // Asks who holds the selection now. On an Err from here the bytes are already the clipboard's
    // to free.
    if (!owned(display)) return Err{std::string(kRefused)};
    return {};
  });
}

Status GtkSystemClipboard::set_text(std::string text) {
  return on_main(main_, [&text]() -> Status {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return Err{std::string(kNoDisplay)};
    ::GtkClipboard* clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
    // GTK copies the text, so no callbacks or heap payload are needed.
    gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
    if (!owned(display)) return Err{std::string(kRefused)};
    // A null list marks every format GTK offers for the text as storable.
    gtk_clipboard_set_can_store(clipboard, nullptr, 0);
    return {};
  });
}

namespace {

struct Html {
  std::string html;
  std::string text;
};
// Tells the HTML target from the text targets, which set_html registers with 0.
constexpr guint kHtmlInfo = 1;
constexpr const char* kHtmlTarget = "text/html";

void serve_html(::GtkClipboard*, GtkSelectionData* selection, guint info, gpointer data) {
  const auto* h = static_cast<const Html*>(data);
  if (info == kHtmlInfo) {
    gtk_selection_data_set(selection, gdk_atom_intern_static_string(kHtmlTarget), 8,
                           reinterpret_cast<const guchar*>(h->html.data()), static_cast<gint>(h->html.size()));
  } else {
    // GTK converts the UTF-8 text to the encoding of the text target that was requested.
    gtk_selection_data_set_text(selection, h->text.data(), static_cast<gint>(h->text.size()));
  }
}

void release_html(::GtkClipboard*, gpointer data) { delete static_cast<Html*>(data); }

void serve_snapshot(::GtkClipboard*, GtkSelectionData* selection, guint info, gpointer data) {
  const auto* s = static_cast<const platform::clipboard::Snapshot*>(data);
  // The info is the item's index, set in restore: with three items the targets carry 0, 1 and 2,
  // and a request with info 1 gets items[1].
  if (info >= s->items.size()) return;
  const auto& item = s->items[info];
  gtk_selection_data_set(selection, gdk_atom_intern(item.type.c_str(), FALSE), 8, item.bytes.data(),
                         static_cast<gint>(item.bytes.size()));
}

void release_snapshot(::GtkClipboard*, gpointer data) { delete static_cast<platform::clipboard::Snapshot*>(data); }

// Takes CLIPBOARD with `entries` served by `get` from `data`, which the clipboard then owns.
template <class T>
Status own_with(std::vector<GtkTargetEntry>& entries, GtkClipboardGetFunc get, GtkClipboardClearFunc clear,
                std::unique_ptr<T>& data) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return Err{std::string(kNoDisplay)};
  ::GtkClipboard* clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
  // The data comes in by reference so that, on a refusal, the caller's pointer still owns it.
  if (!gtk_clipboard_set_with_data(clipboard, entries.data(), static_cast<guint>(entries.size()), get, clear,
                                   data.get())) {
    return Err{std::string(kRefused)};
  }
  data.release();
  gtk_clipboard_set_can_store(clipboard, entries.data(), static_cast<gint>(entries.size()));
  if (!owned(display)) return Err{std::string(kRefused)};
  return {};
}

}  // namespace

Status GtkSystemClipboard::set_html(std::string html, std::string text) {
  auto data = std::make_unique<Html>(Html{std::move(html), std::move(text)});
  return on_main(main_, [&data]() -> Status {
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add(list, gdk_atom_intern_static_string(kHtmlTarget), 0, kHtmlInfo);
    gtk_target_list_add_text_targets(list, 0);
    gint n = 0;
    GtkTargetEntry* table = gtk_target_table_new_from_list(list, &n);
    // The copied entries still point at target names owned by the table, so the table is freed
    // only after own_with has registered them.
    std::vector<GtkTargetEntry> entries(table, table + n);
    Status status = own_with(entries, serve_html, release_html, data);
    gtk_target_table_free(table, n);
    gtk_target_list_unref(list);
    return status;
  });
}

Status GtkSystemClipboard::restore(platform::clipboard::Snapshot snapshot) {
  auto data = std::make_unique<platform::clipboard::Snapshot>(std::move(snapshot));
  return on_main(main_, [&data]() -> Status {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return Err{std::string(kNoDisplay)};
    // If another program has taken the clipboard by now, its content is left alone.
    if (data->items.empty()) {
      // Nothing to put back: let go of what this program put there since.
      if (owned(display)) gtk_clipboard_clear(gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD));
      return {};
    }
    std::vector<GtkTargetEntry> entries;
    for (size_t i = 0; i < data->items.size(); ++i) {
      // The entry borrows the name from the snapshot. own_with hands over only the pointer to the
      // snapshot, so the string does not move.
      entries.push_back({const_cast<gchar*>(data->items[i].target.c_str()), 0, static_cast<guint>(i)});
    }
    return own_with(entries, serve_snapshot, release_snapshot, data);
  });
}

// The posted work captures nothing, so it does not depend on this object when it runs.
void GtkSystemClipboard::warm_up() {
  (void)main_.post([] {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return;
    gtk_clipboard_request_targets(gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD),
                                  [](::GtkClipboard*, GdkAtom*, gint, gpointer) {}, nullptr);
    (void)gdk_atom_intern_static_string(kPngTarget);
  });
}

void GtkSystemClipboard::hand_over_at_quit() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !owned(display)) return;
  // Waits for the manager (GTK gives it a few seconds); returns at once when none runs.
  gtk_clipboard_store(gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD));
}

}  // namespace vx::shell::gtk
