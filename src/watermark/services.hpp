#pragma once
// What the watermark flows reach outside themselves: the hosts pictures may come from, the pause
// between download attempts, the account's token, error reporting and the service address. The
// program uses its own; a test registers a `Watermarks` with fakes.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"
#include "support/clock.hpp"
#include "support/result.hpp"

namespace vx::watermark {

inline constexpr std::string_view kLogTarget = "vexamora_lib::watermark";

// Where watermark pictures may be fetched from.
struct ImageHosts {
  std::vector<std::string> exact;  // compared byte for byte with the parsed host
  std::string suffix;              // a dot and a domain: any host ending with it
  // Plain http (or https) to "localhost" and "127.0.0.1" on any port, without the list: only
  // while the built-in service address is itself on loopback, so that a released program's
  // pages cannot read local services through it.
  bool loopback = false;

  // The build's settings.
  static ImageHosts built_in();
};

struct WatermarkServices {
  ImageHosts hosts;
  // The pauses between download attempts; they hand the worker back to the runtime.
  std::function<void(Clock::duration)> pause;
  std::function<Result<std::string>(shell::App&)> access_token;
  // A message to the error-reporting service at error level.
  std::function<void(const std::string&)> report_error;
  // The service API base ("…/api/v1").
  std::string api_base;

  // The program's own: the build's hosts, the calling runtime's timer, the stored tokens, the
  // process's reporting client and the configured service.
  static WatermarkServices defaults();
};

// Managed by the app when something other than the defaults is wanted (tests).
class Watermarks {
 public:
  explicit Watermarks(WatermarkServices s) : services(std::move(s)) {}
  WatermarkServices services;
};

// The app's managed services, else the program's own.
WatermarkServices services_for(shell::App& app);

}  // namespace vx::watermark
