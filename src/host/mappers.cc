/*
 * Ties the collectors to their intervals and keeps fresh the samples that the rate collectors
 * compare. BuildMappers works from one configuration snapshot and returns a fixed table, while the
 * loops started by InitDataHistory go back to the configuration each round through the period
 * functions, which also replace settings of 0 or less in it. BuildMappers should run before
 * InitDataHistory: once transfer.interval has been written back as a positive value, BuildMappers
 * has nothing left to warn about.
 */
#include "host/mappers.h"

#include <functional>

#include "core/config.h"
#include "core/logger.h"
#include "host/cpu.h"
#include "host/df.h"
#include "host/diskio.h"
#include "host/memory.h"
#include "host/net.h"
#include "host/process.h"
#include "host/process_cpu.h"
#include "host/self.h"
#include "host/socket.h"
#include "host/top.h"
#include "klog/collector.h"
#include "util/ticker.h"

namespace agent::host {

std::vector<collect::FuncsAndInterval> BuildMappers() {
  // Holding this pointer keeps one configuration for the whole call, so all intervals come from
  // the same state even if the configuration is replaced meanwhile.
  const std::shared_ptr<const core::GlobalConfig> config = core::Config();
  const int64_t transfer = core::TransferInterval(*config);
  // A difference means the default took the place of the setting: 0 gives 60 and a warning, 30
  // stays 30 and is silent.
  if (transfer != config->Transfer->Interval) {
    // A period must be positive; the per-process updater uses the same default for this key.
    WARNF("[cron][BuildMappers] transfer.interval is %d, the groups using it run every %d seconds",
          config->Transfer->Interval, transfer);
  }
  // Captures `config` by reference, which is sound because it is only called before this function
  // returns.
  const auto interval = [&config](int64_t core::IntervalConfig::*setting) {
    return core::GroupInterval(*config, setting);
  };
  using core::IntervalConfig;
  return {
      {{{"agent/host.PortMetrics", PortMetrics},
        {"agent/host.ProcessMetricsSafe", ProcessMetricsSafe},
        {"agent/host.ProcessStatus", ProcessStatus}},
       transfer},
      {{{"agent/host.IOStatsMetrics", IOStatsMetrics}}, interval(&IntervalConfig::DiskIo)},
      {{{"agent/host.Top", Top}, {"agent/host.SocketStatSummaryMetrics", SocketStatSummaryMetrics}},
       transfer},
      {{{"agent/host.LoadAvgMetrics", LoadAvgMetrics}}, interval(&IntervalConfig::Load)},
      {{{"agent/host.MemMetrics", MemMetrics}}, interval(&IntervalConfig::Mem)},
      {{{"agent/host.CpuMetrics", CpuMetrics}}, interval(&IntervalConfig::Cpu)},
      {{{"agent/host.NetMetrics", NetMetrics}}, interval(&IntervalConfig::Net)},
      {{{"agent/host.DfMetrics", DfMetrics}}, transfer},
      {{{"agent/host.AgentMetrics", AgentMetrics}}, interval(&IntervalConfig::Agent)},
      {{{"agent/host.ProcessPercent", ProcessPercent}}, transfer},
      {{{"agent/host.AgentAddrResolution", AgentAddrResolution}}, transfer},
      {{{"agent/host.AgentRetry", AgentRetry}}, transfer},
      {{{"agent/host.FilledDataMetrics", FilledDataMetrics}}, transfer},
      {{{"agent/klog.KernelLog", klog::KernelLog}}, transfer},
      {{{"agent/host.OpenFileNum", OpenFileNum}}, transfer},
  };
}

namespace {

// An updater's period setting, read each round: a value of 0 or less is written back as
// `fallback`, so the running configuration shows the period in use, and handed to `warn`.
template <typename Section>
void WriteBackDefault(util::Nullable<Section> core::GlobalConfig::*section,
                      int64_t Section::*setting, int64_t fallback,
                      const std::function<void(int64_t configured)>& warn) {
  // The temporary shared pointer lives to the end of this statement, long enough to copy the
  // number out.
  const int64_t configured = (*(core::Config().get()->*section)).*setting;
  if (configured > 0) return;
  // The setting is tested again inside the write because the value above came from an earlier
  // snapshot; a positive value set since then must not be overwritten.
  core::WriteBackConfig([=](core::GlobalConfig& config) {
    Section& values = (config.*section).mutate();
    if (values.*setting <= 0) values.*setting = fallback;
  });
  // Once the write-back has taken effect, later rounds return early above, so the warning is not
  // repeated every round.
  warn(configured);
}

int64_t NetHistoryPeriod() {
  WriteBackDefault(&core::GlobalConfig::Interval, &core::IntervalConfig::Net,
                   core::kDefaultPeriodSeconds, [](int64_t configured) {
                     WARNF(
                         "[funcs][UpdateIfStats] interval.net is %d, the interface history is "
                         "updated every %d seconds",
                         configured, core::kDefaultPeriodSeconds);
                   });
  // Reads the configuration afresh, so that the period follows the write-back.
  return core::GroupInterval(*core::Config(), &core::IntervalConfig::Net);
}

// The fallback here is 10 seconds, but BuildMappers turns the same setting into 60: the
// AgentMetrics group gets 60 if built before the write-back and 10 if built after it.
int64_t AgentSamplePeriod() {
  WriteBackDefault(&core::GlobalConfig::Interval, &core::IntervalConfig::Agent,
                   core::kDefaultAgentSampleSeconds, [](int64_t configured) {
                     WARNF(
                         "[funcs][UpdateProcessStat] interval.agent is %d, the agent's CPU use is "
                         "sampled every %d seconds",
                         configured, core::kDefaultAgentSampleSeconds);
                   });
  return core::AgentSamplePeriod(*core::Config());
}

// BuildMappers has already said what a transfer.interval of 0 or less becomes.
int64_t CommonProcessSamplePeriod() {
  WriteBackDefault(&core::GlobalConfig::Transfer, &core::TransferConfig::Interval,
                   core::kDefaultPeriodSeconds, [](int64_t) {});
  // The write-back stores the full interval; the halving happens only here, so 60 gives 30, and 1
  // stays 1.
  return core::CommonProcessSamplePeriod(*core::Config());
}

}  // namespace

void InitDataHistory(util::TaskGroup& tasks, util::PeriodicJobs& jobs,
                     std::chrono::steady_clock::duration second) {
  // The tasks copy `second` because they run on after this function has returned. The first pass
  // comes before any wait, and the period scales with `second`: 30 with a `second` of 10 ms waits
  // 300 ms.
  tasks.Start("iface-history", [second](std::stop_token ifaceStop) {
    do {
      UpdateIfStats().IgnoreError();
    } while (util::SleepFor(second * NetHistoryPeriod(), ifaceStop));
  });
  // Each pass samples over one second, then pauses for the period.
  tasks.Start("agent-cpu", [second](std::stop_token agentStop) {
    do {
      // The sampling window adds to the pause, so with a period of 10 a pass starts about every 11
      // seconds.
      UpdateProcessStat(agentStop, second);
    } while (util::SleepFor(second * AgentSamplePeriod(), agentStop));
  });
  tasks.Start("watched-cpu", [second](std::stop_token watchedStop) {
    do {
      UpdateCommonProcessStat(watchedStop, second);
    } while (util::SleepFor(second * CommonProcessSamplePeriod(), watchedStop));
  });
  jobs.Every(std::chrono::seconds(0), second, [](std::stop_token) {
    // Errors are logged by the updaters; the next pass simply tries again.
    UpdateCpuStat().IgnoreError();
    // Runs even when the CPU update failed. The first pass stores each device's reading as both
    // latest and previous, so IOStatsMetrics has nothing to report until a later pass.
    UpdateDiskStats().IgnoreError();
    // Returned whatever the updaters gave, so a failed pass looks to the job runner like a good
    // one.
    return true;
  });
}

}  // namespace agent::host
