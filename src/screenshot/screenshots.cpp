/*
 * Connects the capture flows to the running program and renders values for their page scripts. The
 * default services wrap the runtime's clock and timers, the stored account data, the reporting
 * client and the shell's API base, and flows reach them through the managed Screenshots object.
 * script_text quotes a text for a page, and api_url_script builds on it.
 */
#include "screenshot/screenshots.hpp"

#include <cstdlib>

#include "shell/app_config.hpp"
#include "support/json.hpp"
#include "support/text.hpp"
#include "support/error_reporting.hpp"
#include "tokens/requests.hpp"
#include "tokens/session.hpp"

namespace vx::screenshot {

ScreenshotServices ScreenshotServices::defaults(Runtime& runtime, std::shared_ptr<platform::screen::Screen> screen) {
  ScreenshotServices s;
  s.screen = std::move(screen);
  // The runtime's own clock, borrowed: the runtime outlives every flow it runs.
  s.clock = std::shared_ptr<Clock>(&runtime.clock(), [](Clock*) {});
  s.pause = [&runtime](Clock::duration d) { runtime.sleep(d); };
  s.later = [&runtime](Clock::duration delay, std::function<void()> work) { runtime.after(delay, std::move(work)); };
  s.access_token = [](shell::App& app) { return tokens::load_valid_access_token(app); };
  s.user_id = [](shell::App& app) { return tokens::read_stored_user_id(app); };
  s.report_error = [](const std::string& message) {
    // Looked up on each call, so a client installed later is used; with none, the message is
    // dropped.
    if (auto client = reporting::current()) client->capture_message(message, reporting::Level::Error);
  };
  s.temp_dir = user_temp_dir();
  s.api_base = shell::api_base();
  return s;
}

std::shared_ptr<Screenshots> screenshots(shell::App& app) { return app.state<Screenshots>(); }

std::string script_text(std::string_view text) { return json::write_script_literal(json::Value(std::string(text))); }

std::string api_url_script(const Screenshots& s) {
  return vx::fmt("window.__API_URL__ = {}", script_text(s.services.api_base));
}

std::filesystem::path user_temp_dir() {
  // A variable that is set but empty counts as unset, since an empty path would make file names
  // relative to the working directory.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) return runtime;
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : dir;
}

}  // namespace vx::screenshot
