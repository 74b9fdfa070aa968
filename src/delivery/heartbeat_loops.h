// The periodic tasks built on the heartbeat client: alive signals, kernel-log keyword fetches and
// the three version reports.
//
// Each loop is an object that belongs to the one task running it; its period is a constructor
// argument so that tests run it in milliseconds, and one pass can be run on its own. The free
// functions are the tasks start-up runs, with the production periods. A stop token ends a loop at
// its next wait (production loops are never stopped).
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>

#include "core/config.h"
#include "delivery/heartbeat_client.h"
#include "klog/keyword_cache.h"

namespace agent::delivery {

using Period = std::chrono::steady_clock::duration;

// Alive signals numbered 1, 2, ..., 518400, then 1 again; a failed signal uses up its number.
class AliveLoop {
 public:
  // Above this count (a year of one-minute signals) the count starts again.
  static constexpr int64_t kResetAbove = 518399;

  AliveLoop(HeartbeatClient& client, Period period) : client_(client), period_(period) {}

  // One round: the yearly reset, a period's wait, then the next signal. False when stopped
  // during the wait.
  bool Step(std::stop_token stop);
  void Run(std::stop_token stop);

  int64_t count() const { return count_; }
  void set_count(int64_t count) { count_ = count; }

 private:
  HeartbeatClient& client_;
  const Period period_;
  int64_t count_ = 0;
};

// Keyword fetches into `cache`: one at once, then one per period.
class KlogConfLoop {
 public:
  KlogConfLoop(HeartbeatClient& client, klog::KlogConfCache& cache,
               Period period = std::chrono::seconds(300))
      : client_(client), cache_(cache), period_(period) {}

  // One fetch; sets KlogConfInited once an answer filled the cache.
  void Fetch();
  // Clears KlogConfInited, then fetches at once and at every tick.
  void Run(std::stop_token stop);

  int64_t count() const { return count_; }

 private:
  HeartbeatClient& client_;
  klog::KlogConfCache& cache_;
  const Period period_;
  int64_t count_ = 0;
};

// Reports core::kVersion at every tick until a report succeeds, then pauses; ends once the pause
// after the third success is over.
class VersionLoop {
 public:
  static constexpr int64_t kReports = 3;

  explicit VersionLoop(HeartbeatClient& client, Period tick = std::chrono::seconds(1),
                       Period pause = std::chrono::seconds(600))
      : client_(client), tick_(tick), pause_(pause) {}

  void Run(std::stop_token stop);
  int64_t successes() const { return successes_; }

 private:
  HeartbeatClient& client_;
  const Period tick_;
  const Period pause_;
  int64_t successes_ = 0;
};

// The tasks of start-up: the process-wide client, the production periods.
void UpdateHeartbeatAlive(std::stop_token stop);
void UpdateKlogConf(std::stop_token stop);
void ReportVersion(std::stop_token stop);

}  // namespace agent::delivery
