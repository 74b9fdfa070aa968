#include "host/mappers.h"

#include "core/config.h"
#include "core/logger.h"
#include "host/cpu.h"
#include "host/df.h"
#include "host/diskio.h"
#include "host/memory.h"
#include "host/net.h"
#include "klog/collector.h"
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
      {{}, transfer},  // PortMetrics, ProcessMetricsSafe, ProcessStatus
      {{{"agent/host.IOStatsMetrics", IOStatsMetrics}}, interval(&IntervalConfig::DiskIo)},
      {{}, transfer},  // Top, SocketStatSummaryMetrics
      {{{"agent/host.LoadAvgMetrics", LoadAvgMetrics}}, interval(&IntervalConfig::Load)},
      {{{"agent/host.MemMetrics", MemMetrics}}, interval(&IntervalConfig::Mem)},
      {{{"agent/host.CpuMetrics", CpuMetrics}}, interval(&IntervalConfig::Cpu)},
      {{{"agent/host.NetMetrics", NetMetrics}}, interval(&IntervalConfig::Net)},
      {{{"agent/host.DfMetrics", DfMetrics}}, transfer},
      {{}, interval(&IntervalConfig::Agent)},  // AgentMetrics
      {{}, transfer},                          // ProcessPercent
      {{}, transfer},                          // AgentAddrResolution
      {{}, transfer},                          // AgentRetry
      {{}, transfer},                          // FilledDataMetrics
      {{{"agent/klog.KernelLog", klog::KernelLog}}, transfer},
      {{{"agent/host.OpenFileNum", OpenFileNum}}, transfer},
  };
}

namespace {

// interval.net as the interface updater uses it, read each round. A value of 0 or less is written
// back as the default, so the running configuration shows the period in use.
int64_t NetHistoryPeriod() {
  const int64_t configured = core::Config()->Interval->Net;
  if (configured <= 0) {
    core::WriteBackConfig([](core::GlobalConfig& config) {
      if (config.Interval->Net <= 0) config.Interval.mutate().Net = core::kDefaultPeriodSeconds;
    });
    WARNF(
        "[funcs][UpdateIfStats] interval.net is %d, the interface history is updated every %d "
        "seconds",
        configured, core::kDefaultPeriodSeconds);
  }
  return core::GroupInterval(*core::Config(), &core::IntervalConfig::Net);
}

}  // namespace

void InitDataHistory(util::TaskGroup& tasks, std::stop_token stop,
                     std::chrono::steady_clock::duration second) {
  tasks.Start("iface-history", [second](std::stop_token ifaceStop) {
    do {
      UpdateIfStats().IgnoreError();
    } while (util::SleepFor(second * NetHistoryPeriod(), ifaceStop));
  });
  do {
    // Errors are logged by the updaters; the next pass simply tries again.
    UpdateCpuStat().IgnoreError();
    UpdateDiskStats().IgnoreError();
  } while (util::SleepFor(second, stop));
}

}  // namespace agent::host
