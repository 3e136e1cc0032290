#pragma once
// The single screenshot editor window and the hand-over of an image to its page: the page finds
// the service base, the access token, the image and the user id on `window`, and an event tells
// it the image is there.
//
// A new window and its page take about a second to come up, so the editor is built ahead: hidden,
// its page loaded, shortly after start and again after each editor closes. A hand-over sends that
// window its scripts and then shows it as if it had just been built. An editor page says when its
// intake listens; a hand-over to such a page fires the event at once instead of after the data
// script's half-second timer.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "lib/dispatcher.hpp"
#include "screenshot/screenshots.hpp"
#include "shell/app.hpp"
#include "support/result.hpp"

namespace vx::screenshot {

inline constexpr std::string_view kEditorLabel = "editor";
// Set (true) on the page of an editor built ahead: it waits for its first image without a time
// limit, since its window shows only when an image comes.
inline constexpr std::string_view kEditorBuiltAheadGlobal = "__EDITOR_BUILT_AHEAD__";
// What an editor page emits once its intake listens.
inline constexpr std::string_view kEditorReadyEvent = "editor-page-ready";
// The first editor is built ahead this long after start-up asks (the windows that paint first
// go before it); the next one this long after an editor closed (its web process winds down).
inline constexpr std::chrono::milliseconds kEditorAheadAfterStart{1500};
inline constexpr std::chrono::milliseconds kEditorAheadAfterClose{1000};

// Every settings row of a newly built editor window.
shell::WindowOptions editor_window_options();

// `payload` is bare base64 of an image or a whole "data:image..." URI. Opens the editor (shows the
// one built ahead, else builds one, or focuses the open one) and hands it the image. The token is
// read before any window is touched, so a slow refresh cannot outlast the page's wait for its data.
// Waits for nothing else.
Status open_editor_window_with_base64(shell::App& app, Screenshots& s, std::string_view payload);
// On the app's managed screenshots; the capture commands' edit action calls this.
Status open_editor_window_with_base64(shell::App& app, std::string_view payload);

// The timer script that sets the image and the user id and then fires `screenshot-data-ready`;
// both values are inserted as script literals.
std::string editor_data_script(std::string_view data_uri, std::string_view user_id);
// The same without the timer, for a page that said its intake listens.
std::string editor_data_script_now(std::string_view data_uri, std::string_view user_id);

// Builds the hidden editor with its page loading, unless an editor window exists. Any thread.
void build_editor_ahead(shell::App& app);
// Listens for editor pages saying they are ready and builds the first editor ahead after a pause;
// from then on a closed editor is followed by a new hidden one. Waits for nothing.
void start_building_editor_ahead(shell::App& app, std::shared_ptr<Screenshots> s);
// The window hook's part when the editor window is gone.
void editor_window_destroyed(shell::App& app);

void register_editor_commands(lib::Dispatcher& d);

}  // namespace vx::screenshot
