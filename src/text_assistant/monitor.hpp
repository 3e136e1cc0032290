#pragma once
// The selection monitor: a thread of its own that polls the pointer, the keys and the PRIMARY
// owner every 16 ms, feeds the gesture tracker, and carries out its answers. Window work goes to
// the main thread and opening the menu to the runtime; the thread itself never waits for either.
#include <memory>

#include "shell/app.hpp"
#include "text_assistant/gesture.hpp"
#include "text_assistant/state.hpp"

namespace vx::text_assistant {

inline constexpr Clock::duration kPollPeriod = std::chrono::milliseconds(16);
// How long a gesture's selection may take to announce itself after the release.
inline constexpr Clock::duration kFreshWait = std::chrono::milliseconds(120);

class SelectionMonitor {
 public:
  SelectionMonitor(shell::App& app, std::shared_ptr<TextAssistant> ta);
  // One poll after the pause: read, decide, act.
  void cycle();
  // Pauses and polls until the assistant's runtime stops.
  void run();

 private:
  shell::App& app_;
  std::shared_ptr<TextAssistant> ta_;
  GestureTracker tracker_;
  uint64_t seen_injections_;
};

// Stores a captured selection and has the icon shown beside it; a password field's is dropped.
void show_icon_for_selection(shell::App& app, const std::shared_ptr<TextAssistant>& ta, ShowIcon show);

// Main thread: places and shows the icon at the anchor and records where it went.
void show_icon(shell::App& app, TextAssistant& ta, int32_t ax, int32_t ay);

}  // namespace vx::text_assistant
