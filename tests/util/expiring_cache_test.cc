#include "util/expiring_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/simulated_time.h"

namespace agent::util {
namespace {

using std::chrono::seconds;

const std::chrono::system_clock::time_point kStart{seconds(1700000000)};

class ExpiringCacheTest : public ::testing::Test {
 protected:
  void At(int64_t offset) { time_.SetWallTime(kStart + seconds(offset)); }

  SimulatedTime time_{kStart};
  ExpiringCache<std::string, int> cache_{seconds(3600), seconds(36000), time_};
};

TEST_F(ExpiringCacheTest, EntryLivesItsLifetimeFromTheLastSet) {
  cache_.Set("a", 1);
  At(3599);
  EXPECT_EQ(cache_.Get("a"), 1);
  // Setting again restarts the hour.
  cache_.Set("a", 2);
  At(3599 + 3599);
  EXPECT_EQ(cache_.Get(std::string_view("a")), 2);
  At(3599 + 3600);
  EXPECT_EQ(cache_.Get("a"), std::nullopt);
  EXPECT_EQ(cache_.Get("never"), std::nullopt);
}

TEST_F(ExpiringCacheTest, LifetimeOfOneEntry) {
  cache_.Set("short", 1, seconds(10));
  cache_.Set("default", 2);
  At(10);
  EXPECT_EQ(cache_.Get("short"), std::nullopt);
  EXPECT_EQ(cache_.Get("default"), 2);
}

TEST_F(ExpiringCacheTest, ExpiredEntriesAreSweptOncePerInterval) {
  cache_.Set("old", 1);
  At(35999);
  cache_.Set("fresh", 2);
  EXPECT_EQ(cache_.Count(), 2u) << "no sweep before the interval has passed";

  At(36000);
  cache_.Set("newest", 3);
  EXPECT_EQ(cache_.Count(), 2u) << "\"old\" swept, \"fresh\" still alive";
  EXPECT_EQ(cache_.Get("fresh"), 2);

  // The next sweep is one interval after this one: "fresh" and "newest" have expired but stay
  // until then.
  At(36000 + 35999);
  cache_.Set("x", 4);
  EXPECT_EQ(cache_.Count(), 3u);
  At(36000 + 36000);
  cache_.Set("y", 5);
  EXPECT_EQ(cache_.Count(), 2u) << "\"x\" and \"y\"";
}

TEST(ExpiringCacheConcurrencyTest, WritersAndReadersAtOnce) {
  ExpiringCache<int, int> cache(seconds(3600), seconds(1), SystemTime());
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&cache, t] {
      for (int i = 0; i < 20000; ++i) {
        cache.Set(i % 64, t);
        EXPECT_LT(cache.Get((i + 1) % 64).value_or(0), 4);
      }
    });
  }
  threads.clear();
  EXPECT_EQ(cache.Count(), 64u);
}

}  // namespace
}  // namespace agent::util
