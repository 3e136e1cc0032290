#pragma once
// Opening the assistant's menu: placed beside the selection (or the cursor), handed the service
// address, a token and the selected text as page globals, shown above every window without taking
// the focus, and recorded in the menu's bounds.
#include <array>
#include <optional>
#include <string>

#include "shell/app.hpp"
#include "text_assistant/placement.hpp"
#include "text_assistant/state.hpp"

namespace vx::text_assistant {

// The six scripts the menu page runs, in order: the five globals as JSON literals, then its
// start function.
std::array<std::string, 6> menu_scripts(const std::string& api_base, const std::string& token,
                                        const std::string& text, const std::optional<std::string>& markdown,
                                        const std::optional<std::string>& html);

// The menu's corner for the point (x, y) on the assistant's screen (unchanged without a monitor
// list).
Point place_menu_at(const TextAssistant& ta, int32_t x, int32_t y);

// Shows the menu at `at` for the stored selection; nothing when the selection is blank or the
// menu window does not exist. Waits for the token, so it runs on a runtime worker.
void show_menu(shell::App& app, TextAssistant& ta, Point at);

// Hides the icon and opens the menu beside the stored anchor.
void expand_to_menu(shell::App& app, TextAssistant& ta);

}  // namespace vx::text_assistant
