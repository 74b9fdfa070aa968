// The periodic tasks built on the heartbeat client: alive signals and the three version reports.
//
// Each loop is an object that belongs to the one task running it, and one pass can be run on its
// own. Loops wait on the time source they were given and read the host's address from the
// configuration source at each call; a stop token ends a loop at its next wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>

#include "core/config.h"
#include "delivery/heartbeat_client.h"
#include "util/time_source.h"

namespace agent::delivery {

// Alive signals numbered 1, 2, ..., 518400, then 1 again; a failed signal uses up its number.
class AliveLoop {
 public:
  // Above this count (a year of one-minute signals) the count starts again.
  static constexpr int64_t kResetAbove = 518399;

  // The period is heartbeat.alive_interval as the loop is made.
  AliveLoop(HeartbeatClient& client, core::ConfigSource config, util::TimeSource& time);

  // One round: the yearly reset, a period's wait, then the next signal. False when stopped
  // during the wait.
  bool Step(std::stop_token stop);
  void Run(std::stop_token stop);

  int64_t count() const { return count_; }
  void set_count(int64_t count) { count_ = count; }

 private:
  HeartbeatClient& client_;
  const core::ConfigSource config_;
  util::TimeSource& time_;
  const std::chrono::seconds period_;
  int64_t count_ = 0;
};

// Reports core::kVersion at every tick until a report succeeds, then pauses; ends once the pause
// after the third success is over.
class VersionLoop {
 public:
  static constexpr int64_t kReports = 3;
  static constexpr std::chrono::seconds kTick{1};
  static constexpr std::chrono::seconds kPause{600};

  VersionLoop(HeartbeatClient& client, core::ConfigSource config, util::TimeSource& time)
      : client_(client), config_(std::move(config)), time_(time) {}

  void Run(std::stop_token stop);
  int64_t successes() const { return successes_; }

 private:
  HeartbeatClient& client_;
  const core::ConfigSource config_;
  util::TimeSource& time_;
  int64_t successes_ = 0;
};

}  // namespace agent::delivery
