#include "delivery/heartbeat_loops.h"

#include "core/build_info.h"
#include "core/logger.h"
#include "util/ticker.h"

namespace agent::delivery {

AliveLoop::AliveLoop(HeartbeatClient& client, core::ConfigSource config, util::TimeSource& time)
    : client_(client),
      config_(std::move(config)),
      time_(time),
      period_(core::AliveInterval(*config_())) {}

bool AliveLoop::Step(std::stop_token stop) {
  if (count_ > kResetAbove) {
    INFOF("[cron][UpdateHeartbeatAlive] Alive count add up for one year,reset aliveCount = 0!");
    count_ = 0;
  }
  if (!time_.SleepFor(period_, stop)) return false;
  ++count_;
  absl::StatusOr<talvor3::HeartbeatAliveResponse> response =
      client_.MineHeartbeatAlive(count_, config_()->Ip);
  if (!response.ok()) {
    ERRORF("[cron][UpdateHeartbeatAlive] Update heartbeat alive failed in count %d: %s", count_,
           response.status().message());
    return true;
  }
  INFOF(
      "[cron][UpdateHeartbeatAlive] Count %d alive signal got response, timestamp: %d, "
      "duration:%d\n",
      response->count(), response->timestamp(),
      std::chrono::duration_cast<std::chrono::nanoseconds>(period_).count());
  return true;
}

void AliveLoop::Run(std::stop_token stop) {
  while (Step(stop)) {
  }
}

void VersionLoop::Run(std::stop_token stop) {
  util::Ticker ticker(time_, kTick);
  while (ticker.Wait(stop)) {
    if (!client_.ReportVersion(config_()->Ip, core::kVersion).ok()) continue;
    if (!time_.SleepFor(kPause, stop)) return;
    if (++successes_ >= kReports) {
      INFOF("[cron][ReportVersion] Report version success");
      return;
    }
  }
}

}  // namespace agent::delivery
