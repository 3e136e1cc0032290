#pragma once
// The screenshot machinery as the program holds it: its shared capture state and the services its
// flows reach the desktop, the account and the clock through. One object, managed by the app, so
// every command, the tray, the hotkeys and the start-up tasks share it, and a test makes its own on
// fakes.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/screen/screen.hpp"
#include "screenshot/capture_state.hpp"
#include "shell/app.hpp"
#include "support/clock.hpp"
#include "support/result.hpp"
#include "support/runtime.hpp"
#include "support/sync.hpp"

namespace vx::screenshot {

inline constexpr std::string_view kLogTarget = "vexamora_lib::screenshot";

struct ScreenshotServices {
  std::shared_ptr<platform::screen::Screen> screen;
  std::shared_ptr<Clock> clock;
  // The flow's pauses; they hand the worker back to the runtime while they last.
  std::function<void(Clock::duration)> pause;
  // Runs `work` on the runtime once `delay` has passed, holding no worker meanwhile.
  std::function<void(Clock::duration delay, std::function<void()> work)> later;
  std::function<Result<std::string>(shell::App&)> access_token;
  std::function<std::optional<std::string>(shell::App&)> user_id;
  // A message to the error-reporting service at error level.
  std::function<void(const std::string&)> report_error;
  // Where the overlay temp files would be.
  std::filesystem::path temp_dir;
  // The service API base the overlay pages are given.
  std::string api_base;

  // The program's own: `runtime`'s clock and timers, the account's token and user id, the process's
  // reporting client and the user's temporary folder.
  static ScreenshotServices defaults(Runtime& runtime, std::shared_ptr<platform::screen::Screen> screen);
};

// The editor hand-over's memory (see editor_window.hpp).
struct EditorHandOver {
  // The editor window whose page said its intake listens; expired or another window: none did.
  std::weak_ptr<shell::Window> ready;
  // Editors are built ahead: a closed one is followed by a hidden one.
  bool build_ahead = false;
};

class Screenshots {
 public:
  explicit Screenshots(ScreenshotServices s) : services(std::move(s)), state(*services.clock) {}

  ScreenshotServices services;
  CaptureState state;
  Locked<EditorHandOver> editor;
};

// The app's managed one; null before start-up has made it.
std::shared_ptr<Screenshots> screenshots(shell::App& app);

// A text as a page-script literal: a JSON string, U+2028 and U+2029 escaped too.
std::string script_text(std::string_view text);
// "window.__API_URL__ = …" with the service API base the overlay and editor pages are given.
std::string api_url_script(const Screenshots& s);

// The user's temporary folder: $XDG_RUNTIME_DIR, else the system's.
std::filesystem::path user_temp_dir();

}  // namespace vx::screenshot
