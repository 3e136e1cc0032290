#pragma once
// The save dialog of a GTK desktop: a GtkFileChooserNative, so that a desktop portal is used where
// the session offers one. Construct and use it on the GTK main thread; asking from any other
// thread is refused rather than touching GTK off its thread.
#include <thread>

#include "platform/save_dialog/save_dialog.hpp"

namespace vx::shell::gtk {

class GtkSaveDialog final : public platform::save_dialog::SaveDialog {
 public:
  GtkSaveDialog();

  // Runs the dialog modally (a nested main loop) until the user closes it. Asking for overwrite
  // confirmation is on, so choosing an existing file is a decision the user has made. A name typed
  // without an extension gets the chosen filter's first one, with the same question when that
  // file exists; refusing it shows the chooser again.
  Result<std::optional<std::filesystem::path>> ask(std::string default_name,
                                                   std::vector<platform::save_dialog::FileFilter> filters,
                                                   std::string title) override;

 private:
  std::thread::id main_thread_;
};

}  // namespace vx::shell::gtk
