#pragma once
// The clipboard of an X11 desktop, owned through GTK. GTK serves the clipboard from the event
// loop, so ownership is taken there: a write encodes on the calling thread, then waits for the
// main thread to take CLIPBOARD. An image is offered as image/png from bytes encoded once.
// X11 has no clipboard lock: a write fails when the ownership is refused, when there is no
// display, or when the main loop has ended.
#include "platform/clipboard/clipboard.hpp"
#include "support/runtime.hpp"

namespace vx::shell::gtk {

class GtkSystemClipboard final : public platform::clipboard::Clipboard {
 public:
  // `main` runs work on the GTK main thread and outlives this object.
  explicit GtkSystemClipboard(MainThread& main);

  Status set_image(uint32_t width, uint32_t height, std::span<const uint8_t> rgba) override;
  Status set_png(std::vector<uint8_t> png) override;
  Status set_text(std::string text) override;
  Status set_html(std::string html, std::string text) override;
  Status restore(platform::clipboard::Snapshot snapshot) override;

  // Pays at start, on the main thread and while nobody waits, for what the first write would: GTK
  // makes the window that owns its selections on first use. Asks for the clipboard's target list
  // and drops the answer, so the clipboard itself is left as it is. Returns at once.
  void warm_up();

  // On the main thread once its loop has ended: hands what the program still owns to the
  // desktop's clipboard manager, if one runs, so it stays on the clipboard after the program.
  static void hand_over_at_quit();

 private:
  MainThread& main_;
};

}  // namespace vx::shell::gtk
