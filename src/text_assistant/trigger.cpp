#include "text_assistant/trigger.hpp"

#include <mutex>

#include "support/unicode.hpp"
#include "text_assistant/menu.hpp"

namespace vx::text_assistant {

namespace {

constexpr int32_t kMenuOffset = 8;

// A clock whose pauses are the runtime's (a test runtime moves its own time through them).
class PauseClock final : public Clock {
 public:
  PauseClock(Clock& base, Runtime* runtime) : base_(base), runtime_(runtime) {}
  time_point now() const override { return base_.now(); }
  std::chrono::system_clock::time_point wall() const override { return base_.wall(); }
  std::cv_status wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                            time_point deadline) override {
    return base_.wait_until(lock, cv, deadline);
  }
  void sleep_until(time_point deadline) override {
    const auto left = deadline - base_.now();
    if (left <= duration::zero()) return;
    if (runtime_) {
      runtime_->sleep(left);
    } else {
      base_.sleep_until(deadline);
    }
  }

 private:
  Clock& base_;
  Runtime* runtime_;
};

bool usable(const std::optional<std::string>& text) { return text && !unicode::is_blank(*text); }

std::optional<std::string> copy_with_marker(TextAssistant& ta, Clock& clock) {
  auto& s = ta.services;
  if (!s.clipboard || !s.clipboard_reader || !s.input) return std::nullopt;
  std::lock_guard one_at_a_time(ta.clipboard_work);
  // Every representation, so an image or a file list the user copied survives the probe.
  platform::clipboard::Snapshot saved = s.clipboard_reader->snapshot({});
  if (!s.clipboard->set_text(std::string(kCaptureSentinel))) return std::nullopt;
  (void)s.input->send_ctrl_chord('c');
  clock.sleep_for(kCopyWait);
  std::optional<std::string> copied = s.clipboard_reader->read_text();
  // Put back what was there, also when nothing was copied: the marker never stays.
  (void)s.clipboard->restore(std::move(saved));
  if (!usable(copied) || *copied == kCaptureSentinel) return std::nullopt;
  return copied;
}

}  // namespace

std::optional<Captured> capture_selection(TextAssistant& ta) {
  auto& s = ta.services;
  PauseClock clock(*s.clock, s.runtime);
  if (s.input) platform::input::wait_keys_released(*s.input, kTriggerKeys, clock, kKeyPoll, kKeyWaitLimit);

  Captured out;
  out.focus = query_focus(s);
  if (out.focus.is_password()) return std::nullopt;
  if (out.focus.control && out.focus.control->has_selection() && usable(out.focus.control->selected_text)) {
    out.text = out.focus.control->selected_text;
    return out;
  }
  if (!out.focus.window) return std::nullopt;
  const platform::foreground::WindowId active = *out.focus.window;

  // The PRIMARY selection, when the application the user works in holds it.
  if (auto text = read_active_primary(s); usable(text)) {
    out.text = std::move(*text);
    return out;
  }
  // In a terminal Ctrl+C interrupts the running job instead of copying.
  if (s.is_terminal && s.is_terminal(active)) return std::nullopt;
  auto copied = copy_with_marker(ta, clock);
  if (!copied || looks_masked(*copied)) return std::nullopt;
  out.text = std::move(*copied);
  return out;
}

void trigger_text_assistant(shell::App& app, const std::shared_ptr<TextAssistant>& ta) {
  precreate_windows(app, *ta);
  auto& s = ta->services;
  platform::input::Pointer cursor;
  if (s.input) cursor = s.input->pointer().value_or(platform::input::Pointer{});

  std::optional<Captured> captured;
  try {
    if (s.runtime) {
      captured = s.runtime->block_on(s.runtime->spawn_blocking_task([ta] { return capture_selection(*ta); }));
    } else {
      captured = capture_selection(*ta);
    }
  } catch (...) {
    // A capture that failed found no text; the runtime has reported it.
    return;
  }
  if (!captured || unicode::is_blank(captured->text)) return;
  store_selection(*ta, std::move(captured->text), cursor.x, cursor.y, false, captured->focus);
  hide_icon(app, *ta);
  show_menu(app, *ta, place_menu_at(*ta, cursor.x + kMenuOffset, cursor.y + kMenuOffset));
}

void trigger_from_hotkey(shell::App& app) {
  if (auto ta = text_assistant(app)) trigger_text_assistant(app, ta);
}

}  // namespace vx::text_assistant
