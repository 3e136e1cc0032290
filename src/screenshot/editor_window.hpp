#pragma once
// The single screenshot editor window and the hand-over of an image to its page: the page finds
// the service base, the access token, the image and the user id on `window`, and an event tells
// it the image is there.
#include <string>
#include <string_view>

#include "lib/dispatcher.hpp"
#include "screenshot/screenshots.hpp"
#include "shell/app.hpp"
#include "support/result.hpp"

namespace vx::screenshot {

inline constexpr std::string_view kEditorLabel = "editor";

// Every settings row of a newly built editor window.
shell::WindowOptions editor_window_options();

// `payload` is bare base64 of an image or a whole "data:image..." URI. Opens the editor (or focuses
// the open one) and hands it the image. The token is read before any window is touched, so a slow
// refresh cannot outlast the page's wait for its data. Waits for nothing else.
Status open_editor_window_with_base64(shell::App& app, Screenshots& s, std::string_view payload);
// On the app's managed screenshots; the capture commands' edit action calls this.
Status open_editor_window_with_base64(shell::App& app, std::string_view payload);

// The timer script that sets the image and the user id and then fires `screenshot-data-ready`;
// both values are inserted as script literals.
std::string editor_data_script(std::string_view data_uri, std::string_view user_id);

void register_editor_commands(lib::Dispatcher& d);

}  // namespace vx::screenshot
