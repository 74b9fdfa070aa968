#include "host/mappers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "core/config.h"
#include "host/cpu.h"
#include "support/agent_log.h"

namespace agent::host {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::SizeIs;

constexpr char kTransferDefaultLine[] = "[cron][BuildMappers] transfer.interval is ";

void PublishIntervals(int64_t transfer, const core::IntervalConfig& intervals) {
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

TEST(BuildMappersTest, CpuCollectorInTheSixthGroup) {
  PublishIntervals(30, {});

  const std::vector<collect::FuncsAndInterval> groups = BuildMappers();

  ASSERT_THAT(groups, SizeIs(15));
  for (size_t i = 0; i < groups.size(); ++i) {
    if (i == 5) continue;
    EXPECT_THAT(groups[i].Fs, IsEmpty()) << "group " << i + 1;
  }
  ASSERT_THAT(groups[5].Fs, SizeIs(1));
  EXPECT_EQ(groups[5].Fs[0].Name, "agent/host.CpuMetrics");
  EXPECT_EQ(groups[5].Interval, 60);
}

// The fast loop fills the process-wide history from the machine's /proc/stat.
TEST(InitDataHistoryTest, FillsTheCpuHistory) {
  std::jthread loop(
      [](std::stop_token stop) { InitDataHistory(stop, std::chrono::milliseconds(5)); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!CpuPrepared() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  loop.request_stop();

  ASSERT_TRUE(CpuPrepared());
  for (const std::optional<ProcStat>& sample : GetProcStats()) {
    ASSERT_TRUE(sample.has_value());
    EXPECT_TRUE(sample->Cpus.contains("cpu"));
  }
}

}  // namespace
}  // namespace agent::host
