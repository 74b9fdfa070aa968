/*
 * Checks how collectors are grouped with their intervals and how the background loops fill the
 * histories those collectors read. BuildMappers takes its intervals from the published
 * process-wide configuration, so each test publishes one before calling it. InitDataHistory starts
 * loops that update the CPU, disk, interface and agent process histories and write defaults back
 * into that same configuration. Configuration and histories outlive a single test, so a test must
 * not rely on either being empty.
 */
#include "host/mappers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/config.h"
#include "host/cpu.h"
#include "host/diskio.h"
#include "host/net.h"
#include "host/process_cpu.h"
#include "support/agent_log.h"
#include "test_util.h"
#include "util/task_group.h"

namespace agent::host {
namespace {

using ::testing::ElementsAreArray;
using ::testing::SizeIs;

// Only the start of the warning, so it matches whatever interval is reported after it.
constexpr char kTransferDefaultLine[] = "[cron][BuildMappers] transfer.interval is ";

void PublishIntervals(int64_t transfer, const core::IntervalConfig& intervals) {
  // Each call starts from a default configuration and replaces the published one as a whole, so
  // nothing set by an earlier test remains.
  core::GlobalConfig config;
  config.Transfer.mutate().Interval = transfer;
  config.Interval = intervals;
  core::PublishConfig(std::make_shared<const core::GlobalConfig>(std::move(config)));
}

TEST(BuildMappersTest, IntervalsInGroupOrder) {
  struct Case {
    const char* name;
    int64_t transfer;
    std::vector<int64_t> want;
    size_t warnings;
  };
  // cpu 7, net 0, mem -1, load 5, diskio 0, agent 9
  const core::IntervalConfig intervals{
      .Cpu = 7, .Net = 0, .Mem = -1, .Load = 5, .DiskIo = 0, .Agent = 9};
  // Positions follow the groups listed in the next test. Groups with an interval of their own use
  // it when it is positive and otherwise 60: load 5, cpu 7 and agent 9 stay, while diskio 0, mem
  // -1 and net 0 become 60. The other groups follow transfer.interval, which also falls back to 60
  // at zero or below and then logs one warning for the whole call, not one per group.
  const Case cases[] = {
      {"transfer set", 30, {30, 60, 30, 5, 60, 7, 60, 30, 9, 30, 30, 30, 30, 30, 30}, 0},
      {"transfer zero", 0, {60, 60, 60, 5, 60, 7, 60, 60, 9, 60, 60, 60, 60, 60, 60}, 1},
      {"transfer negative", -5, {60, 60, 60, 5, 60, 7, 60, 60, 9, 60, 60, 60, 60, 60, 60}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PublishIntervals(c.transfer, intervals);
    testing::LogWatch log;

    const std::vector<collect::FuncsAndInterval> groups = BuildMappers();

    std::vector<int64_t> got;
    for (const collect::FuncsAndInterval& g : groups) got.push_back(g.Interval);
    EXPECT_THAT(got, ElementsAreArray(c.want));
    EXPECT_THAT(log.Lines(kTransferDefaultLine), SizeIs(c.warnings));
  }
}

TEST(BuildMappersTest, CollectorsInTheirGroups) {
  PublishIntervals(30, {});

  const std::vector<collect::FuncsAndInterval> groups = BuildMappers();

  // Has to stop the test on failure, because the loop below indexes the 15 entries of want by
  // group number.
  ASSERT_THAT(groups, SizeIs(15));
  const std::vector<std::vector<std::string>> want = {
      {"agent/host.PortMetrics", "agent/host.ProcessMetricsSafe", "agent/host.ProcessStatus"},
      {"agent/host.IOStatsMetrics"},
      {"agent/host.Top", "agent/host.SocketStatSummaryMetrics"},
      {"agent/host.LoadAvgMetrics"},
      {"agent/host.MemMetrics"},
      {"agent/host.CpuMetrics"},
      {"agent/host.NetMetrics"},
      {"agent/host.DfMetrics"},
      {"agent/host.AgentMetrics"},
      {"agent/host.ProcessPercent"},
      {"agent/host.AgentAddrResolution"},
      {"agent/host.AgentRetry"},
      {"agent/host.FilledDataMetrics"},
      {"agent/klog.KernelLog"},
      {"agent/host.OpenFileNum"},
  };
  for (size_t i = 0; i < groups.size(); ++i) {
    std::vector<std::string> names;
    for (const collect::NamedFunc& f : groups[i].Fs) names.push_back(f.Name);
    EXPECT_THAT(names, ElementsAreArray(want[i])) << "group " << i + 1;
  }
}

// When the latest of two readings of an interface was taken, in steady-clock nanoseconds.
int64_t LatestOfTwo(const NetIf& latest, const NetIf& /*previous*/) {
  // NetDelta returns what this function makes of the two readings, which need not be a difference.
  // Returning the time of the latest one lets the test see how fresh the history is.
  return latest.Monotonic.time_since_epoch().count();
}

// The loops fill the process-wide histories from the machine's /proc, on a shortened second;
// interval.net 0 is written back as 60 and interval.agent 0 as 10 (seconds of 5 ms here).
TEST(InitDataHistoryTest, FillsTheCpuDiskInterfaceAndAgentHistories) {
  PublishIntervals(30, {.Net = 0, .Agent = 0});
  testing::LogWatch log;
  // The histories may already hold readings from earlier in this process. Only readings later than
  // this moment prove that the loops started below are at work.
  const auto started = std::chrono::steady_clock::now();
  util::TaskGroup tasks;
  util::PeriodicJobs jobs("test");
  // With a second of 5 ms, the default of 60 seconds takes 300 ms and that of 10 seconds 50 ms.
  InitDataHistory(tasks, jobs, std::chrono::milliseconds(5));
  // The loops run independently of each other, so all conditions are polled together until they
  // hold at once or the wait gives up.
  const bool filled = testing::Eventually([&] {
    const DiskStatsMap disks = GetDiskStats();
    const auto vda = disks.find("vda");
    return CpuPrepared() && vda != disks.end() && vda->second.latest.Monotonic > started &&
           NetDelta("lo", LatestOfTwo) > started.time_since_epoch().count() &&
           core::Config()->Interval->Net == 60 && core::Config()->Interval->Agent == 10 &&
           GProcessCPUMap().getProcessStat(getpid()).ok();
  });
  // Both are told to stop before either is joined, so they wind down side by side. The outcome is
  // checked only after the joins, so a failed wait ends the loops as well.
  tasks.RequestStop();
  jobs.RequestStop();
  tasks.Join();
  jobs.Join();

  EXPECT_TRUE(filled);
  // CpuPrepared means that every sample slot is filled, so an empty one here is an error. "cpu" is
  // the line of /proc/stat that sums up all processors.
  for (const std::optional<ProcStat>& sample : GetProcStats()) {
    ASSERT_TRUE(sample.has_value());
    EXPECT_TRUE(sample->Cpus.contains("cpu"));
  }
  EXPECT_THAT(log.Lines("[WARN][funcs][UpdateIfStats] interval.net is 0, the interface history is "
                        "updated every 60 seconds"),
              SizeIs(1));
  EXPECT_THAT(log.Lines("[WARN][funcs][UpdateProcessStat] interval.agent is 0, the agent's CPU "
                        "use is sampled every 10 seconds"),
              SizeIs(1));
}

}  // namespace
}  // namespace agent::host
