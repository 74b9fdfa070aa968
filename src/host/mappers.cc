#include "host/mappers.h"

#include "core/config.h"
#include "core/logger.h"
#include "host/cpu.h"
#include "util/ticker.h"

namespace agent::host {
namespace {

int64_t OrDefault(int64_t seconds) { return seconds > 0 ? seconds : kDefaultInterval; }

}  // namespace

std::vector<collect::FuncsAndInterval> BuildMappers() {
  const std::shared_ptr<const core::GlobalConfig> config = core::Config();
  int64_t transfer = config->Transfer->Interval;
  if (transfer <= 0) {
    // A period must be positive; the per-process updater uses the same default for this key.
    WARNF("[cron][BuildMappers] transfer.interval is %d, the groups using it run every %d seconds",
          transfer, kDefaultInterval);
    transfer = kDefaultInterval;
  }
  const core::IntervalConfig& interval = *config->Interval;
  // Empty groups are filled as their collectors are written; the comments name them.
  return {
      {{}, transfer},                    // PortMetrics, ProcessMetricsSafe, ProcessStatus
      {{}, OrDefault(interval.DiskIo)},  // IOStatsMetrics
      {{}, transfer},                    // Top, SocketStatSummaryMetrics
      {{}, OrDefault(interval.Load)},    // LoadAvgMetrics
      {{}, OrDefault(interval.Mem)},     // MemMetrics
      {{{"agent/host.CpuMetrics", CpuMetrics}}, OrDefault(interval.Cpu)},
      {{}, OrDefault(interval.Net)},    // NetMetrics
      {{}, transfer},                   // DfMetrics
      {{}, OrDefault(interval.Agent)},  // AgentMetrics
      {{}, transfer},                   // ProcessPercent
      {{}, transfer},                   // AgentAddrResolution
      {{}, transfer},                   // AgentRetry
      {{}, transfer},                   // FilledDataMetrics
      {{}, transfer},                   // KernelLog
      {{}, transfer},                   // OpenFileNum
  };
}

void InitDataHistory(std::stop_token stop, std::chrono::steady_clock::duration pause) {
  do {
    // Errors are logged by the updater; the next pass simply tries again.
    UpdateCpuStat().IgnoreError();
  } while (util::SleepFor(pause, stop));
}

}  // namespace agent::host
