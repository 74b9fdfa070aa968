#include "host/mappers.h"

#include "core/config.h"
#include "core/logger.h"
#include "host/cpu.h"
#include "util/ticker.h"

namespace agent::host {

std::vector<collect::FuncsAndInterval> BuildMappers() {
  const std::shared_ptr<const core::GlobalConfig> config = core::Config();
  const int64_t transfer = core::TransferInterval(*config);
  if (transfer != config->Transfer->Interval) {
    // A period must be positive; the per-process updater uses the same default for this key.
    WARNF("[cron][BuildMappers] transfer.interval is %d, the groups using it run every %d seconds",
          config->Transfer->Interval, transfer);
  }
  const auto interval = [&config](int64_t core::IntervalConfig::*setting) {
    return core::GroupInterval(*config, setting);
  };
  using core::IntervalConfig;
  // Empty groups are filled as their collectors are written; the comments name them.
  return {
      {{}, transfer},                           // PortMetrics, ProcessMetricsSafe, ProcessStatus
      {{}, interval(&IntervalConfig::DiskIo)},  // IOStatsMetrics
      {{}, transfer},                           // Top, SocketStatSummaryMetrics
      {{}, interval(&IntervalConfig::Load)},    // LoadAvgMetrics
      {{}, interval(&IntervalConfig::Mem)},     // MemMetrics
      {{{"agent/host.CpuMetrics", CpuMetrics}}, interval(&IntervalConfig::Cpu)},
      {{}, interval(&IntervalConfig::Net)},    // NetMetrics
      {{}, transfer},                          // DfMetrics
      {{}, interval(&IntervalConfig::Agent)},  // AgentMetrics
      {{}, transfer},                          // ProcessPercent
      {{}, transfer},                          // AgentAddrResolution
      {{}, transfer},                          // AgentRetry
      {{}, transfer},                          // FilledDataMetrics
      {{}, transfer},                          // KernelLog
      {{}, transfer},                          // OpenFileNum
  };
}

void InitDataHistory(std::stop_token stop, std::chrono::steady_clock::duration pause) {
  do {
    // Errors are logged by the updater; the next pass simply tries again.
    UpdateCpuStat().IgnoreError();
  } while (util::SleepFor(pause, stop));
}

}  // namespace agent::host
