#pragma once
// The sync worker: drains the upload queue to the service, one job at a time, for as long as
// the program runs. One per process: the first tracking start that opens the queue with a user
// id stored starts it; later starts hand it their user id. It runs on the runtime's blocking
// pool, so the runtime's stop ends its pauses and aborts its transfers, and the program's exit
// joins it; a job cut off that way stays pending and keeps its attempts.
//
// Passing outages do not spend attempts: after a failure that means "unavailable" (no answer, a
// 5xx or 429, a 401 from the service) the failure step runs once, then no job is tried until a
// probe says the cause is gone, probing after 5 s, then twice as long each time up to 5 min,
// back to 5 s after a success.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "shell/app.hpp"
#include "support/clock.hpp"
#include "support/http.hpp"
#include "support/runtime.hpp"
#include "tracker/sync/queue.hpp"

namespace vx::tracker::sync {

inline constexpr std::string_view kSyncTarget = "vexamora_lib::tracker::sync";
inline constexpr std::int32_t kSyncBatchSize = 5;
inline constexpr std::chrono::seconds kSyncIdlePause{5};
inline constexpr std::chrono::seconds kFirstBackoff{5};
inline constexpr std::chrono::seconds kMaxBackoff{300};
// Each request, from its start until the answer is read.
inline constexpr std::chrono::seconds kSyncRequestLimit{30};

// What a tracking start hands the worker; the worker keeps its own copies.
struct WorkerStart {
  std::filesystem::path data_dir;
  std::filesystem::path db_path;
  std::string user_id;
};

// Starts the process's worker, or hands the running one `start.user_id` (its rows are fetched
// from the next pass on). Answers whether a new worker was started. Called on the main thread
// by the tracking start.
bool start_sync_worker(shell::App& app, Runtime& runtime, WorkerStart start);

// Which condition a failed job ran into, and so which probe must pass before the next attempt.
enum class Outage {
  None,
  Service,  // no answer, a 429, or a 5xx to a record: origin + "/health" answers 2xx
  Storage,  // a 5xx to the presign, a 5xx or 429 to the upload, or no answer to the upload:
            // API base + "/upload/health" answers 2xx with a truthy `r2_configured`
  Auth,     // the service answered 401: a usable access token is stored
};

struct WorkerServices {
  std::shared_ptr<const http::Client> client;
  std::string service_origin;  // no trailing slash
  std::string api_base;        // service_origin + "/api/v1"
  // The batch token (the tokens module's read for the worker); none: the batch goes without.
  std::function<std::optional<std::string>()> access_token;
  // The error-reporting service's captured message at level error.
  std::function<void(std::string_view)> capture_message;
  std::shared_ptr<Clock> clock;

  // The program's: its client, the one service address, the stored token and the reporter.
  static WorkerServices defaults(shell::App& app, Runtime& runtime);
};

class SyncWorker {
 public:
  SyncWorker(WorkerStart start, WorkerServices services);

  // From any thread: the user whose rows the next passes fetch. Rows from before rows had
  // owners are adopted by it.
  void set_user_id(std::string user_id);
  std::string user_id() const;

  // One pass of the loop: a probe when one is due, else a fetch and its batch. Answers how long
  // to pause before the next pass (zero: go on at once). Stops between jobs once `stop` is set.
  Clock::duration run_pass(const std::stop_token& stop = {});

  // Passes until `stop`; `pause` sleeps and ends early on the stop.
  void run(const std::stop_token& stop, const std::function<void(Clock::duration)>& pause);

  Outage outage() const { return outage_; }

 private:
  bool probe(Outage outage);
  void note_unavailable(Outage outage);
  std::string take_user_for_pass();

  const WorkerStart start_;
  WorkerServices services_;

  mutable std::mutex user_mu_;
  std::string user_id_;
  bool adopt_pending_ = true;

  // Pacing after an outage; touched only by the thread running the passes.
  Outage outage_ = Outage::None;
  Clock::duration backoff_ = kFirstBackoff;
  Clock::time_point next_probe_{};
};

}  // namespace vx::tracker::sync
