#include "util/ticker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stop_token>
#include <thread>

namespace agent::util {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Bounds are generous on the late side: a loaded machine may wake a sleeper late, never early.
constexpr auto kSlack = milliseconds(2000);

TEST(TickerTest, FirstTickComesOnePeriodAfterCreation) {
  const auto start = Clock::now();
  Ticker ticker(milliseconds(200));
  ASSERT_TRUE(ticker.Wait(std::stop_token()));
  const auto elapsed = Clock::now() - start;
  EXPECT_GE(elapsed, milliseconds(200));
  EXPECT_LT(elapsed, milliseconds(200) + kSlack);
}

TEST(TickerTest, LateRoundGetsOneTickAtOnceThenKeepsThePhase) {
  const auto period = milliseconds(400);
  const auto start = Clock::now();
  Ticker ticker(period);
  // Miss the ticks due at 1 and 2 periods.
  std::this_thread::sleep_for(period * 5 / 2);

  const auto before = Clock::now();
  ASSERT_TRUE(ticker.Wait(std::stop_token()));
  const auto late_tick = Clock::now();
  EXPECT_LT(late_tick - before, period / 2) << "the pending tick is delivered at once";

  // The dropped ticks are not delivered; the next one stays on start + 3 periods rather than
  // coming one period after the late tick.
  ASSERT_TRUE(ticker.Wait(std::stop_token()));
  const auto now = Clock::now();
  EXPECT_GE(now - start, period * 3);
  EXPECT_LT(now - late_tick, period);
}

TEST(TickerTest, StopEndsWaitAndSleep) {
  struct Case {
    const char* name;
    bool (*wait)(std::stop_token);
  };
  const Case cases[] = {
      {"Wait", [](std::stop_token stop) { return Ticker(std::chrono::hours(1)).Wait(stop); }},
      {"SleepFor", [](std::stop_token stop) { return SleepFor(std::chrono::hours(1), stop); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Requested while waiting.
    std::stop_source source;
    std::future<bool> result = std::async(std::launch::async, c.wait, source.get_token());
    EXPECT_EQ(result.wait_for(milliseconds(100)), std::future_status::timeout);
    source.request_stop();
    ASSERT_EQ(result.wait_for(kSlack), std::future_status::ready);
    EXPECT_FALSE(result.get());
    // Requested before the call.
    EXPECT_FALSE(c.wait(source.get_token()));
  }
}

TEST(TickerTest, StopIsReportedForAnOverdueTick) {
  Ticker ticker(milliseconds(10));
  std::this_thread::sleep_for(milliseconds(50));
  std::stop_source source;
  source.request_stop();
  EXPECT_FALSE(ticker.Wait(source.get_token()));
}

}  // namespace
}  // namespace agent::util
