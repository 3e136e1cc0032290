#pragma once
// The selection monitor: a thread of its own that polls the pointer, the keys and the PRIMARY
// owner every 16 ms, feeds the gesture tracker, and carries out its answers. Window work goes to
// the main thread and opening the menu to the runtime; the thread itself never waits for either.
// While nothing is held, the menu is not shown and nothing has happened since the last poll, it
// rests until the user does something instead of polling readings that cannot change.
#include <memory>

#include "shell/app.hpp"
#include "text_assistant/gesture.hpp"
#include "text_assistant/state.hpp"

namespace vx::text_assistant {

inline constexpr Clock::duration kPollPeriod = std::chrono::milliseconds(16);
// How long a gesture's selection may take to announce itself after the release.
inline constexpr Clock::duration kFreshWait = std::chrono::milliseconds(120);
// A resting monitor still looks this often, should a wake-up ever be missed.
inline constexpr Clock::duration kRestBound = std::chrono::seconds(1);

class SelectionMonitor {
 public:
  SelectionMonitor(shell::App& app, std::shared_ptr<TextAssistant> ta);
  // One poll after the pause: read, decide, act.
  void cycle();
  // Pauses (or rests) and polls until the assistant's runtime stops.
  void run();
  // Whether the next pause may be a rest: an activity watch exists, the last poll found nothing
  // held, no Ctrl+A under way and no menu shown, and nothing happened since (which this looks
  // at). The poll after a wake-up is followed by one more, in case its reading came before the
  // display had taken the input in.
  bool may_rest();

 private:
  void warm_up();

  shell::App& app_;
  std::shared_ptr<TextAssistant> ta_;
  GestureTracker tracker_;
  uint64_t seen_injections_;
  bool settled_ = false;
  bool woke_ = false;
};

// Stores a captured selection and has the icon shown beside it; a password field's is dropped.
void show_icon_for_selection(shell::App& app, const std::shared_ptr<TextAssistant>& ta, ShowIcon show);

// Main thread: places and shows the icon at the anchor and records where it went.
void show_icon(shell::App& app, TextAssistant& ta, int32_t ax, int32_t ay);

}  // namespace vx::text_assistant
