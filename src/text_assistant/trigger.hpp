#pragma once
// The text assistant started by its hotkey (or the page command of the same name): waits for the
// hotkey's keys to be let go, takes the selection of the application the user works in, and opens
// the menu beside the cursor.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/input/input.hpp"
#include "shell/app.hpp"
#include "text_assistant/selection.hpp"
#include "text_assistant/state.hpp"

namespace vx::text_assistant {

// The keys whose release the capture waits for, 15 ms apart, at most 700 ms of pauses.
inline constexpr platform::input::KeySet kTriggerKeys{
    platform::input::Key::a,          platform::input::Key::s,
    platform::input::Key::left_control, platform::input::Key::right_control,
    platform::input::Key::left_shift, platform::input::Key::right_shift,
    platform::input::Key::left_alt,   platform::input::Key::right_alt,
    platform::input::Key::left_super, platform::input::Key::right_super};
inline constexpr Clock::duration kKeyPoll = std::chrono::milliseconds(15);
inline constexpr Clock::duration kKeyWaitLimit = std::chrono::milliseconds(700);
// Between the simulated Ctrl+C and reading the clipboard.
inline constexpr Clock::duration kCopyWait = std::chrono::milliseconds(120);
// On the clipboard while the copy runs: still there afterwards means nothing was copied.
inline constexpr std::string_view kCaptureSentinel = "\u200Bvexamora-text-assistant-probe\u200B";

struct Captured {
  std::string text;
  FocusNow focus;
};

// Blocking: the key-release wait, then the first of: the focused control's selection; the PRIMARY
// selection when the active window's process owns it; a Ctrl+C with the marker (never into a
// terminal) whose clipboard is put back as it was. None for a password field or a blank text.
std::optional<Captured> capture_selection(TextAssistant& ta);

// The whole trigger; waits for the capture and the menu, so it runs on a runtime worker.
void trigger_text_assistant(shell::App& app, const std::shared_ptr<TextAssistant>& ta);

// Captures the selection and opens the assistant menu beside the cursor. Never fails.
void trigger_from_hotkey(shell::App& app);

}  // namespace vx::text_assistant
