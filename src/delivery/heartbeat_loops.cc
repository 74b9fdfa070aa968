#include "delivery/heartbeat_loops.h"

#include "core/agent_info.h"
#include "core/logger.h"
#include "delivery/heartbeat_client.h"
#include "util/ticker.h"

namespace agent::delivery {

bool AliveLoop::Step(std::stop_token stop) {
  if (count_ > kResetAbove) {
    INFOF("[cron][UpdateHeartbeatAlive] Alive count add up for one year,reset aliveCount = 0!");
    count_ = 0;
  }
  if (!util::SleepFor(period_, stop)) return false;
  ++count_;
  absl::StatusOr<talvor3::HeartbeatAliveResponse> response =
      client_.MineHeartbeatAlive(count_, core::Config()->Ip);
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

void KlogConfLoop::Fetch() {
  absl::StatusOr<talvor3::KernelLogConfResponse> response =
      client_.MineKernelLogKeywords(core::Config()->Ip);
  ++count_;
  if (!response.ok()) {
    ERRORF("[cron][UpdataKlogConf] klog config update failed in count %d: %s", count_,
           response.status().message());
    return;
  }
  if (const size_t n = cache_.UpdateKlogConfCache(*response); n != 0) {
    DEBUGF("[cron][UpdataKlogConf] %d klog config updated, count:%d\n", n, count_);
    klog::KlogConfInited.store(true);
  } else {
    ERRORF("[cron][UpdataKlogConf] no klog config be found in count %d: %s", count_,
           response->sessionid());
  }
}

void KlogConfLoop::Run(std::stop_token stop) {
  klog::KlogConfInited.store(false);
  util::Ticker ticker(period_);
  do {
    Fetch();
  } while (ticker.Wait(stop));
}

void VersionLoop::Run(std::stop_token stop) {
  util::Ticker ticker(tick_);
  while (ticker.Wait(stop)) {
    if (!client_.ReportVersion(core::Config()->Ip, core::kVersion).ok()) continue;
    if (!util::SleepFor(pause_, stop)) return;
    if (++successes_ >= kReports) {
      INFOF("[cron][ReportVersion] Report version success");
      return;
    }
  }
}

void UpdateHeartbeatAlive(std::stop_token stop) {
  AliveLoop(GHeartbeatClient(), std::chrono::seconds(core::AliveInterval(*core::Config())))
      .Run(stop);
}

void UpdateKlogConf(std::stop_token stop) {
  KlogConfLoop(GHeartbeatClient(), klog::KlogConfPointer()).Run(stop);
}

void ReportVersion(std::stop_token stop) { VersionLoop(GHeartbeatClient()).Run(stop); }

}  // namespace agent::delivery
