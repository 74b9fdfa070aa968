#include "collect/metric_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace agent::collect {
namespace {

// "%.1f" rounds the binary value: exact ties go to even, near-ties follow the stored digits.
TEST(NewMetricValueTest, RoundsLikePrintfOneDecimal) {
  struct Case {
    double in;
    double want;
  };
  const Case cases[] = {
      {0.25, 0.2},                  // exact tie, to even
      {0.75, 0.8},                  // exact tie, to even
      {0.35, 0.3},                  // stored as 0.34999..., not a tie
      {99.96, 100.0},               // carries into a new digit
      {12.34, 12.3},                //
      {0.04, 0.0},                  //
      {-0.06, -0.1},                //
      {-12.25, -12.2},              // negative tie
      {1.45, 1.4},                  // stored below the tie
      {1000000.05, 1000000.1},      // stored above the tie
      {123456789.05, 123456789.0},  // stored below the tie
      {1e15 + 0.25, 1e15 + 0.2},    // still has a fraction, tie to even
      {9007199254740993.0, 9007199254740993.0},
      {1e300, 1e300},
      {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()},
      {-std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NewMetricValue("m", c.in, "gauge").value(), c.want) << "in=" << c.in;
  }
  EXPECT_TRUE(std::signbit(NewMetricValue("m", -0.04, "gauge").value())) << "-0.04 prints -0.0";
  EXPECT_TRUE(std::isnan(NewMetricValue("m", std::nan(""), "gauge").value()));
}

// Against the definition, printf's text read back, on random values of every size and on values
// at and next to the ties.
TEST(NewMetricValueTest, MatchesPrintedTextOnRandomValues) {
  auto printed = [](double v) {
    char buf[400];
    std::snprintf(buf, sizeof(buf), "%.1f", v);
    return std::strtod(buf, nullptr);
  };
  std::mt19937_64 gen(20240611);
  int mismatches = 0;
  auto check = [&](double v) {
    double got = NewMetricValue("m", v, "gauge").value();
    double want = printed(v);
    if (std::memcmp(&got, &want, sizeof(double)) != 0 && ++mismatches <= 5) {
      ADD_FAILURE() << std::setprecision(17) << v << " -> " << got << ", printf gives " << want;
    }
  };
  for (int i = 0; i < 50000; ++i) {
    const double mantissa = std::ldexp(static_cast<double>(gen() >> 11), -53);
    double v = std::ldexp(mantissa, static_cast<int>(gen() % 80) - 30);
    check(gen() % 2 ? v : -v);
    const int64_t k = static_cast<int64_t>(gen() % 20000000000000000) - 10000000000000000;
    const double tie = (static_cast<double>(k) + 0.5) / 10;
    check(tie);
    check(std::nextafter(tie, 1e300));
    check(std::nextafter(tie, -1e300));
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(NewMetricValueTest, SetsFieldsAndJoinsTags) {
  MetricValue mv = NewMetricValue("sys.host.cpu.usage", 1.5, "gauge", {"a=1", "b=2"});
  EXPECT_EQ(mv.metric(), "sys.host.cpu.usage");
  EXPECT_EQ(mv.metrictype(), "gauge");
  EXPECT_EQ(mv.tags(), "a=1,b=2");
  EXPECT_EQ(mv.endpoint(), "");
  EXPECT_EQ(mv.timestamp(), 0);
  EXPECT_EQ(mv.frequency(), 0);

  struct Case {
    std::vector<std::string_view> tags;
    std::string want;
  };
  const Case cases[] = {
      {{}, ""},
      {{"cpu=cpu0"}, "cpu=cpu0"},
      {{"device=/dev/sda1,mount=/"}, "device=/dev/sda1,mount=/"},  // pre-joined element
      {{"device=/dev/sda1,mount=/", "fstype=ext4"}, "device=/dev/sda1,mount=/,fstype=ext4"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NewMetricValue("m", 0, "gauge", c.tags).tags(), c.want);
  }
}

}  // namespace
}  // namespace agent::collect
