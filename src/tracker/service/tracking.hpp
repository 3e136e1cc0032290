#pragma once
// Tracking control: the two process-wide flags, the start sequence and the four commands' bodies.
// Only the main page starts and stops tracking; a start that finds it on changes nothing.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/screen/screen.hpp"
#include "shell/app.hpp"
#include "support/runtime.hpp"
#include "tracker/service/sampling.hpp"

namespace vx::tracker {

// TRACKING_ENABLED with its start generation, and USER_MANUALLY_STOPPED, each behind its own
// mutex; both start false. A start holds the first lock for its whole sequence; no code holds
// both at once.
class TrackingFlags {
 public:
  struct Enabled {
    bool on = false;
    // Counts the starts that started a task; a task whose number is no longer the current one
    // has been replaced and ends at its next tick, so one task samples at a time.
    uint64_t generation = 0;
  };
  class EnabledGuard {
   public:
    Enabled* operator->() { return &flags_->enabled_; }
    Enabled& operator*() { return flags_->enabled_; }

   private:
    friend class TrackingFlags;
    explicit EnabledGuard(TrackingFlags* flags) : flags_(flags), lock_(flags->enabled_mu_) {}
    TrackingFlags* flags_;
    std::unique_lock<std::mutex> lock_;
  };

  EnabledGuard lock_enabled() { return EnabledGuard(this); }
  bool tracking();
  void set_tracking(bool on);
  bool manually_stopped();
  void set_manually_stopped(bool stopped);

  // Held around every append to the activity log and around the clean-up's rewrite of it, so the
  // two never overlap (a task replaced by a new start may still be finishing its line).
  std::mutex& log_file_mutex() { return log_file_mu_; }

 private:
  std::mutex enabled_mu_;
  Enabled enabled_;
  std::mutex stopped_mu_;
  bool manually_stopped_ = false;
  std::mutex log_file_mu_;
};

struct TrackerServices {
  Runtime* runtime = nullptr;
  SamplingDevices devices;
  OpenQueue open_queue;
  // Starts the upload worker for the queue, or hands the one that runs this user id.
  std::function<void(shell::App& app, const std::filesystem::path& db, const std::filesystem::path& app_data_dir,
                     const std::string& user_id)>
      start_worker;
  // The daily clean-up; `queue_db` none when the queue did not open. Logs its own outcome.
  std::function<void(const std::filesystem::path& app_data_dir, const std::optional<std::filesystem::path>& queue_db)>
      run_cleanup;
  // Sends a message to the error-reporting service at error level.
  std::function<void(const std::string& message)> report_error;

  // The program's: X11 input and foreground, /proc load, the given screen, the SQLite queue, the
  // sync worker and the clean-up.
  static TrackerServices defaults(Runtime& runtime, std::shared_ptr<platform::screen::Screen> screen);
};

// The tracker as the app manages it: its flags and the services its starts use.
class Tracker {
 public:
  explicit Tracker(TrackerServices services);

  // The start sequence; every outcome is logged, none is answered.
  void start_tracking(shell::App& app);

  // The command bodies' effects.
  void start_activity_tracking(shell::App& app);  // start_tracking, then clears the manual stop
  void stop_activity_tracking();                  // clears the flag, then sets the manual stop
  bool tracking_status() { return flags_->tracking(); }
  bool user_manually_stopped() { return flags_->manually_stopped(); }

  const std::shared_ptr<TrackingFlags>& flags() const { return flags_; }

 private:
  void start_locked(shell::App& app, TrackingFlags::Enabled& enabled);

  TrackerServices services_;
  std::shared_ptr<TrackingFlags> flags_ = std::make_shared<TrackingFlags>();
};

}  // namespace vx::tracker
