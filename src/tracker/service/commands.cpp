#include "tracker/service/commands.hpp"

#include "tracker/service/tracking.hpp"

namespace vx::tracker {

using lib::CommandResult;
using lib::Runs;
using shell::App;

void register_tracker_commands(lib::Dispatcher& d) {
  // The tracker is managed from start-up on; without it tracking is simply off.
  d.add<>("start_activity_tracking", Runs::Main, {}, [](App& app) -> CommandResult {
    if (auto tracker = app.state<Tracker>()) tracker->start_activity_tracking(app);
    return json::Value("Tracking started");
  });
  d.add<>("stop_activity_tracking", Runs::Main, {}, [](App& app) -> CommandResult {
    if (auto tracker = app.state<Tracker>()) tracker->stop_activity_tracking();
    return json::Value("Tracking stopped");
  });
  d.add<>("get_tracking_status", Runs::Main, {}, [](App& app) -> CommandResult {
    auto tracker = app.state<Tracker>();
    return json::Value(tracker && tracker->tracking_status());
  });
  d.add<>("get_user_manually_stopped_logging", Runs::Main, {}, [](App& app) -> CommandResult {
    auto tracker = app.state<Tracker>();
    return json::Value(tracker && tracker->user_manually_stopped());
  });
}

}  // namespace vx::tracker
