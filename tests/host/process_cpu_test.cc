#include "host/process_cpu.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

#include "absl/strings/str_format.h"
#include "process_helpers.h"
#include "support/agent_log.h"
#include "test_util.h"

namespace agent::host {
namespace {

using ::testing::IsEmpty;
using ::testing::SizeIs;
using Sampler = ProcessCpuMap::Sampler;
using std::chrono::milliseconds;

constexpr auto kWindow = milliseconds(300);

talvor3::MonitorProcess ByArgument(const std::string& name) {
  talvor3::MonitorProcess entry;
  entry.set_processname(name);
  entry.set_processtype(2);
  return entry;
}

TEST(ProcessCpuMapTest, EachPassReplacesThePreviousOneOfItsSampler) {
  ProcessCpuMap map;
  map.addProcessStat(Sampler::kWatched, {{10, 1.5}, {11, 2.5}});
  map.addProcessStat(Sampler::kAgent, {{20, 7}});
  map.addProcessStat(Sampler::kWatched, {{11, 3.5}});
  EXPECT_EQ(map.getProcessStat(11).value(), 3.5);
  EXPECT_EQ(map.getProcessStat(20).value(), 7);

  // 10 was not in the last pass: a reused id must not report the old process's value.
  agent::testing::LogWatch log;
  EXPECT_EQ(map.getProcessStat(10).status().message(),
            "[getProcessStat] GProcessCPUMap no this pid");
  EXPECT_THAT(log.Lines("[ERROR][funcs][getProcessStat] Pid is not existed."), SizeIs(1));
}

TEST(SampleCpuPercentTest, GoneProcessesGetZeroAndAStopEndsTheWindow) {
  testing::ProcTree tree;
  tree.Add(10, {.cmdline = {"a"}});
  const ProcReader reader(tree.root());
  agent::testing::LogWatch log;
  std::optional<std::map<pid_t, double>> samples =
      SampleCpuPercent(reader, {10, 11}, milliseconds(1), {});
  ASSERT_TRUE(samples.has_value());
  EXPECT_EQ(*samples, (std::map<pid_t, double>{{10, 0}, {11, 0}}));
  EXPECT_THAT(log.Lines("[ERROR][funcs][GetPIDCPUPercent] Get process error: open "), SizeIs(1));

  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(SampleCpuPercent(reader, {10}, std::chrono::hours(1), stop.get_token()));
}

// A busy and an idle child, watched by argument, sampled over one shared window.
TEST(ProcessCpuSamplerTest, WatchedProcessesShareOneWindow) {
  const std::string marker = absl::StrFormat("--zzcpu-%d", getpid());
  util::Child busy = testing::StartShell("while :; do :; done", {"zzbusy", marker});
  util::Child idle = testing::StartShell("sleep 600; :", {"zzidle", marker});
  collect::WatchListHolder lists;
  ProcessCpuMap map;
  ProcessCpuSampler sampler(lists, map, {.reader = ProcReader("/proc")});

  // Nothing watched: nothing sampled.
  map.addProcessStat(Sampler::kWatched, {{busy.pid(), 50}});
  sampler.UpdateCommonProcessStat({}, kWindow);
  EXPECT_FALSE(map.getProcessStat(busy.pid()).ok());

  lists.Replace({{ByArgument(marker)}, {}});
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(agent::testing::Eventually([&] {
    sampler.UpdateCommonProcessStat({}, kWindow);
    return map.getProcessStat(busy.pid()).ok() && map.getProcessStat(idle.pid()).ok();
  }));
  // One window for both, not one each.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2 * kWindow + std::chrono::seconds(5));
  EXPECT_GT(map.getProcessStat(busy.pid()).value(), 20);
  EXPECT_LT(map.getProcessStat(idle.pid()).value(), 5);
}

TEST(ProcessCpuSamplerTest, TheAgentAndItsUpdater) {
  agent::testing::TempDir dir;
  const std::string updater = dir.File("agent-update/bin/agent-update");
  collect::WatchListHolder lists;
  ProcessCpuMap map;
  ProcessCpuSampler sampler(lists, map, {.reader = ProcReader("/proc"), .updaterPattern = updater});

  sampler.UpdateProcessStat({}, kWindow);
  EXPECT_TRUE(map.getProcessStat(getpid()).ok());

  util::Child child = testing::StartSleeper(dir, "agent-update/bin/agent-update");
  ASSERT_TRUE(agent::testing::Eventually([&] {
    sampler.UpdateProcessStat({}, kWindow);
    return map.getProcessStat(child.pid()).ok();
  }));
  EXPECT_TRUE(map.getProcessStat(getpid()).ok());
  EXPECT_LT(map.getProcessStat(child.pid()).value(), 5);
}

}  // namespace
}  // namespace agent::host
