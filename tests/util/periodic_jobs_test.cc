#include "util/periodic_jobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "test_util.h"

namespace agent::util {
namespace {

using agent::testing::Eventually;
using Clock = std::chrono::steady_clock;
using std::chrono::hours;
using std::chrono::milliseconds;

// The first run overruns two and a half periods: the tick that fell due while it ran comes at
// once after it, the others are dropped, and no two runs of the job ever overlap.
TEST(PeriodicJobsTest, OverrunLeavesOneTickPendingAndRunsNeverOverlap) {
  const auto period = milliseconds(200);
  std::mutex mu;
  std::vector<std::pair<Clock::time_point, Clock::time_point>> runs;
  std::atomic<int> running{0}, most{0};
  PeriodicJobs jobs("test", 4, milliseconds(50));
  const auto ticks_from = Clock::now();
  jobs.Every(milliseconds(0), period, [&](std::stop_token) {
    most = std::max(most.load(), ++running);
    const auto start = Clock::now();
    std::this_thread::sleep_for(runs.empty() ? period * 5 / 2 : milliseconds(1));
    --running;
    std::lock_guard lock(mu);
    runs.emplace_back(start, Clock::now());
    return runs.size() < 3;
  });
  ASSERT_TRUE(Eventually([&] { return jobs.size() == 0; }));

  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(most.load(), 1);
  EXPECT_LT(runs[1].first - runs[0].second, period / 2) << "the pending tick runs at once";
  // The third run keeps the phase: the first tick after the overrun's end, not one per tick missed.
  EXPECT_GE(runs[2].first - ticks_from, period * 3);
}

// A job that answers false leaves the set; the others keep their ticks. Stopping lets the
// running run see the request, and nothing runs after Join; idle workers end.
TEST(PeriodicJobsTest, JobsEndStopAndLeaveNoThreads) {
  PeriodicJobs jobs("test", 4, milliseconds(50));
  std::atomic<int> once{0}, ticking{0};
  std::atomic<bool> saw_stop{false};
  jobs.Every(milliseconds(0), hours(1), [&](std::stop_token) {
    ++once;
    return false;
  });
  jobs.Every(milliseconds(0), milliseconds(20), [&](std::stop_token) {
    ++ticking;
    return true;
  });
  ASSERT_TRUE(Eventually([&] { return once == 1 && ticking >= 3 && jobs.size() == 1; }));

  jobs.Every(milliseconds(0), hours(1), [&](std::stop_token stop) {
    while (!stop.stop_requested()) std::this_thread::sleep_for(milliseconds(1));
    saw_stop = true;
    return true;
  });
  std::this_thread::sleep_for(milliseconds(50));
  jobs.RequestStop();
  jobs.Join();
  EXPECT_TRUE(saw_stop.load());
  const int after_join = ticking.load();
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(ticking.load(), after_join);
  EXPECT_EQ(jobs.workers(), 0u);
}

TEST(PeriodicJobsTest, IdleWorkersEnd) {
  PeriodicJobs jobs("test", 4, milliseconds(50));
  std::atomic<bool> ran{false};
  jobs.Every(milliseconds(0), hours(1), [&](std::stop_token) { return ran = true; });
  ASSERT_TRUE(Eventually([&] { return ran.load(); }));
  EXPECT_TRUE(Eventually([&] { return jobs.workers() == 0; }));
}

}  // namespace
}  // namespace agent::util
