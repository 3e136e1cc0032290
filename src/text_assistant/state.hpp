#pragma once
// What the text assistant shares: the latest captured selection, where its two windows were last
// shown, its flags, the desktop services it works through, and the helpers that hide its windows.
// One object per program, managed by the app; tests make theirs on fakes.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/accessibility/accessibility.hpp"
#include "platform/clipboard/clipboard.hpp"
#include "platform/clipboard/primary.hpp"
#include "platform/foreground/foreground.hpp"
#include "platform/input/input.hpp"
#include "platform/screen/screen.hpp"
#include "shell/app.hpp"
#include "support/clock.hpp"
#include "support/result.hpp"
#include "support/runtime.hpp"
#include "support/sync.hpp"

namespace vx::text_assistant {

inline constexpr std::string_view kLogTarget = "vexamora_lib::text_assistant";
inline constexpr std::string_view kIconWindow = "text-assistant-icon";
inline constexpr std::string_view kMenuWindow = "text-assistant-menu";
inline constexpr std::string_view kWindowTitle = "Vexamora Assistant";
// Logical sizes of the two windows.
inline constexpr int32_t kIconSize = 26;
inline constexpr int32_t kMenuSize = 400;

// The latest captured selection and where it came from. Every capture overwrites all of it.
struct Selection {
  // The active top-level window when the selection was taken.
  std::optional<platform::foreground::WindowId> target_window;
  // The focused text control in it, as the accessibility layer knows it.
  std::optional<platform::accessibility::ControlId> focus_control;
  std::string selected_text;                          // exactly as captured
  std::optional<std::string> selected_text_markdown;  // normalised; present after every capture
  std::optional<std::string> selected_text_html;      // no capture path has an HTML form
  int32_t anchor_x = 0;                               // physical pixels
  int32_t anchor_y = 0;
  // The focused control's selection in characters.
  uint32_t edit_sel_start = 0;
  uint32_t edit_sel_end = 0;
  bool select_all = false;
  bool has_edit_selection = false;
  bool is_edit_control = false;
};

// Where an assistant window was last shown: outer top-left corner and size, physical pixels.
struct WindowRect {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  bool operator==(const WindowRect&) const = default;
};

// Counts the keys the program itself sends, so the selection monitor can tell the user's Ctrl+A
// from the replace engine's.
class InjectionGate {
 public:
  // Held for the length of one simulated key sequence.
  class Scope {
   public:
    explicit Scope(InjectionGate& gate) : gate_(gate) { gate_.started_.fetch_add(1); }
    ~Scope() { gate_.ended_.fetch_add(1); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    InjectionGate& gate_;
  };
  // Whether a sequence runs now or started after `seen` (a value of started()).
  bool injected_since(uint64_t seen) const { return started_.load() != seen || ended_.load() != started_.load(); }
  uint64_t started() const { return started_.load(); }

 private:
  std::atomic<uint64_t> started_{0};
  std::atomic<uint64_t> ended_{0};
};

// Input whose simulated keys pass the gate; reads go straight through.
class GatedInput final : public platform::input::Input {
 public:
  GatedInput(std::shared_ptr<platform::input::Input> inner, std::shared_ptr<InjectionGate> gate)
      : inner_(std::move(inner)), gate_(std::move(gate)) {}
  std::optional<platform::input::Pointer> pointer() override { return inner_->pointer(); }
  platform::input::KeySet keys_down() override { return inner_->keys_down(); }
  platform::input::InputState state() override { return inner_->state(); }
  Status send_ctrl_chord(char letter) override {
    InjectionGate::Scope scope(*gate_);
    return inner_->send_ctrl_chord(letter);
  }
  Status send_shift_left(uint32_t count) override {
    InjectionGate::Scope scope(*gate_);
    return inner_->send_shift_left(count);
  }

 private:
  std::shared_ptr<platform::input::Input> inner_;
  std::shared_ptr<InjectionGate> gate_;
};

struct TextAssistantServices {
  // Runs the commands' work, the start pause and the blocking captures; outlives the assistant.
  Runtime* runtime = nullptr;
  std::shared_ptr<Clock> clock;
  // Key state and simulated keys; the keys sent pass `gate`.
  std::shared_ptr<platform::input::Input> input;
  std::shared_ptr<InjectionGate> gate = std::make_shared<InjectionGate>();
  // Wakes the selection monitor when the user does something; null: it polls all the time.
  std::shared_ptr<platform::input::ActivityWatch> activity;
  std::shared_ptr<platform::foreground::Foreground> foreground;
  // May be null: no accessibility bus.
  std::shared_ptr<platform::accessibility::Accessibility> accessibility;
  std::shared_ptr<platform::clipboard::Clipboard> clipboard;
  std::shared_ptr<platform::clipboard::ClipboardReader> clipboard_reader;
  std::shared_ptr<platform::clipboard::PrimarySelection> primary;
  std::shared_ptr<platform::screen::Screen> screen;
  std::function<Result<std::string>(shell::App&)> access_token;
  // The service API base the menu page is given.
  std::string api_base;
  // Starts the selection monitor's thread with `body`, which returns once `runtime` stops; false
  // when no thread could be made.
  std::function<bool(std::function<void()> body)> start_thread;
  // The selection monitor's poll pause (a plain sleep on the real clock).
  std::function<void(Clock::duration)> monitor_sleep;
  // Whether the active window is a terminal, where Ctrl+C interrupts instead of copying.
  std::function<bool(platform::foreground::WindowId)> is_terminal;

  // The program's own: real desktop layers on `runtime`'s clock. A layer that cannot be opened is
  // left null and the features that need it do nothing.
  static TextAssistantServices defaults(Runtime& runtime, std::shared_ptr<platform::screen::Screen> screen,
                                        std::shared_ptr<platform::clipboard::Clipboard> clipboard);
};

class TextAssistant {
 public:
  explicit TextAssistant(TextAssistantServices s);

  TextAssistantServices services;

  Locked<Selection> selection;
  Locked<std::optional<WindowRect>> icon_bounds;
  Locked<std::optional<WindowRect>> menu_bounds;
  std::atomic<bool> monitor_running{false};
  std::atomic<bool> menu_dragging{false};
  // The menu's size in physical pixels as last shown (400 at scale 1); the menu-moved hook
  // records the rectangle with it.
  std::atomic<int32_t> menu_extent{kMenuSize};
  // Captures through the clipboard, copies and replaces run one at a time.
  std::mutex clipboard_work;
};

// The app's managed one; null before start-up has made it.
std::shared_ptr<TextAssistant> text_assistant(shell::App& app);

// The two windows as the program makes them, hidden.
shell::WindowOptions icon_window_options();
shell::WindowOptions menu_window_options();

// Creates whichever of the two windows does not exist yet, the icon first; failures are logged.
void precreate_windows(shell::App& app, const TextAssistant& ta);

// Hides the window (if it exists) and records it hidden; hiding the menu also ends a menu drag.
// Any thread.
void hide_window_by_label(shell::App& app, TextAssistant& ta, std::string_view label);
void hide_icon(shell::App& app, TextAssistant& ta);
void hide_windows(shell::App& app, TextAssistant& ta);

// The menu was shown at (x, y): records it with the menu's size.
void set_menu_bounds(TextAssistant& ta, int32_t x, int32_t y);
// Main thread: re-reads a shown menu's position.
void refresh_menu_bounds(shell::App& app, TextAssistant& ta);

// The two page commands of the menu. Main thread.
Status drag_menu(shell::App& app, TextAssistant& ta);

// Starts the selection monitor's thread unless it runs already.
void spawn_selection_monitor(shell::App& app, const std::shared_ptr<TextAssistant>& ta);

// The start-up task: 700 ms on the runtime's timer, the windows, then the monitor once. Returns at
// once. Also registers the assistant's menu-moved hook with the app.
void start_text_assistant(shell::App& app, std::shared_ptr<TextAssistant> ta);

// A logical length in physical pixels at `scale` (unchanged for a scale that is not positive).
int32_t physical(int32_t logical, double scale);

// "\r\n" to "\n", then white space trimmed from both ends.
std::string normalize_selected_text(std::string_view text);

// A selected text made only of the marks that password fields show in place of their characters.
bool looks_masked(std::string_view text);

}  // namespace vx::text_assistant
