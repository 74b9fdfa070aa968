#include "util/ticker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stop_token>

#include "util/simulated_time.h"

namespace agent::util {
namespace {

using std::chrono::milliseconds;

// Whether `result` is still waiting once its task sleeps on `time`.
bool StillWaiting(SimulatedTime& time, std::future<bool>& result) {
  return time.AwaitSleepers(1) && result.wait_for(milliseconds(0)) == std::future_status::timeout;
}

TEST(TickerTest, FirstTickComesOnePeriodAfterCreation) {
  SimulatedTime time;
  Ticker ticker(time, milliseconds(200));
  std::future<bool> tick = std::async(std::launch::async, [&] { return ticker.Wait({}); });
  ASSERT_TRUE(StillWaiting(time, tick));
  time.Advance(milliseconds(199));
  ASSERT_TRUE(StillWaiting(time, tick));
  time.Advance(milliseconds(1));
  EXPECT_TRUE(tick.get());
}

// A round that overran two and a half periods: the pending tick comes at once, the dropped ones
// never, and the next stays on the phase (start + 3 periods), not one period after the late tick.
TEST(TickerTest, LateRoundGetsOneTickAtOnceThenKeepsThePhase) {
  SimulatedTime time;
  const auto period = milliseconds(400);
  Ticker ticker(time, period);
  time.Advance(period * 5 / 2);
  EXPECT_TRUE(ticker.Wait({}));
  EXPECT_EQ(time.Sleepers(), 0u) << "the pending tick needs no wait";

  std::future<bool> next = std::async(std::launch::async, [&] { return ticker.Wait({}); });
  ASSERT_TRUE(StillWaiting(time, next));
  time.Advance(period / 2 - milliseconds(1));
  ASSERT_TRUE(StillWaiting(time, next));
  time.Advance(milliseconds(1));
  EXPECT_TRUE(next.get());
}

TEST(TickerTest, StopEndsTheWaitAndIsReportedForAnOverdueTick) {
  SimulatedTime time;
  Ticker ticker(time, std::chrono::hours(1));
  std::stop_source source;
  std::future<bool> tick =
      std::async(std::launch::async, [&] { return ticker.Wait(source.get_token()); });
  ASSERT_TRUE(StillWaiting(time, tick));
  source.request_stop();
  EXPECT_FALSE(tick.get());

  time.Advance(std::chrono::hours(2));
  EXPECT_FALSE(ticker.Wait(source.get_token())) << "overdue, but stopped";
}

}  // namespace
}  // namespace agent::util
