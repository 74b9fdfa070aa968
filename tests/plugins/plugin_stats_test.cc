/*
 * Records latencies and failures for made-up scripts and checks the maps the getters return. The
 * counters last for the whole process, so names are unique to a test or counts are compared with
 * an earlier copy. Latency and failure are separate: updating one leaves no entry in the other.
 */
#include "plugins/plugin_stats.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/agent_log.h"

namespace agent::plugins {
namespace {

using ::testing::Contains;
using ::testing::Ge;
using ::testing::Key;
using ::testing::Lt;
using ::testing::Not;

// Start of a run that has lasted `ms` milliseconds by now.
int64_t StartedAgo(int64_t ms) {
  // updateLatency takes its start in nanoseconds since the epoch but stores milliseconds, so 400
  // here gives a latency of at least 400.
  const auto start = std::chrono::system_clock::now() - std::chrono::milliseconds(ms);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count();
}

TEST(PluginStatsTest, LatestLatencyAlwaysLargestOnlyWhenItGrows) {
  const std::string name = "latency.sh,latency.conf";
  const testing::LogWatch log;

  // The longer run goes first: the second call must lower the current value to about 30 while the
  // maximum stays at 400 or more.
  updateLatency(StartedAgo(400), name);
  updateLatency(StartedAgo(30), name);

  const int64_t current = GetCurrentLatencyMap().at(name);
  EXPECT_THAT(current, Ge(30));
  EXPECT_THAT(current, Lt(400));
  EXPECT_THAT(GetMaxLantencyMap().at(name), Ge(400));
  EXPECT_THAT(
      log.Lines("[scheduler][updateLatency] run plugin:latency.sh,latency.conf, latency time:"),
      ::testing::SizeIs(2));
  // A run does not count as a failure.
  EXPECT_THAT(GetFailedNumMap(), Not(Contains(Key(name))));
}

TEST(PluginStatsTest, FailuresCountPerScriptAndCopiesAreSnapshots) {
  // The counters are process-wide, so counts are taken relative to what earlier runs left.
  const auto count = [](const std::map<std::string, int64_t>& counts, const std::string& name) {
    const auto it = counts.find(name);
    return it == counts.end() ? int64_t{0} : it->second;
  };
  const std::map<std::string, int64_t> start = GetFailedNumMap();
  updateFailedNum("fail-a.sh");
  // Taken between the updates: it must stay at start + 1 for fail-a.sh although a second failure
  // follows.
  const std::map<std::string, int64_t> before = GetFailedNumMap();
  updateFailedNum("fail-a.sh");
  updateFailedNum("fail-b.sh");

  EXPECT_EQ(count(before, "fail-a.sh"), count(start, "fail-a.sh") + 1);
  EXPECT_EQ(count(before, "fail-b.sh"), count(start, "fail-b.sh"));
  const std::map<std::string, int64_t> after = GetFailedNumMap();
  EXPECT_EQ(count(after, "fail-a.sh"), count(start, "fail-a.sh") + 2);
  EXPECT_EQ(count(after, "fail-b.sh"), count(start, "fail-b.sh") + 1);
  EXPECT_FALSE(GetCurrentLatencyMap().contains("fail-a.sh"));
}

}  // namespace
}  // namespace agent::plugins
