/*
 * Builds the table of outside dependencies the watermark code runs on, and lets a `Watermarks`
 * object managed by the app replace that table as a whole.
 */
#include "watermark/services.hpp"

#include <thread>

#include "shell/app_config.hpp"
#include "support/error_reporting.hpp"
#include "support/runtime.hpp"
#include "tokens/requests.hpp"

namespace vx::watermark {

ImageHosts ImageHosts::built_in() {
  ImageHosts h;
  h.exact = {VEXAMORA_IMAGE_WEB_HOST, VEXAMORA_IMAGE_STORAGE_HOST};
  h.suffix = VEXAMORA_IMAGE_HOST_SUFFIX;
  h.loopback = shell::is_test_build();
  return h;
}

WatermarkServices WatermarkServices::defaults() {
  WatermarkServices s;
  s.hosts = ImageHosts::built_in();
  s.pause = [](Clock::duration d) {
    // Outside a runtime there is no worker to hand back, so the calling thread itself sleeps.
    if (Runtime* runtime = Runtime::current()) {
      runtime->sleep(d);
    } else {
      std::this_thread::sleep_for(d);
    }
  };
  s.access_token = [](shell::App& app) { return tokens::load_valid_access_token(app); };
  s.report_error = [](const std::string& message) {
    if (auto client = reporting::current()) client->capture_message(message, reporting::Level::Error);
  };
  s.api_base = shell::api_base();
  return s;
}

WatermarkServices services_for(shell::App& app) {
  // The result is a copy, so changing it leaves the managed services as they are.
  if (auto managed = app.state<Watermarks>()) return managed->services;
  return WatermarkServices::defaults();
}

}  // namespace vx::watermark
