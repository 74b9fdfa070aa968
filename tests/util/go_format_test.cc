#include "util/go_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace agent::util {
namespace {

struct Case {
  double value;
  std::string text;
};

constexpr double kInf = std::numeric_limits<double>::infinity();

// strconv.FormatFloat(v, 'g', -1, 64)
TEST(GoFormatTest, FormatGoG) {
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-1, "-1"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {100000, "100000"},
      {123456.7, "123456.7"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {-2.5e10, "-2.5e+10"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {0.0001, "0.0001"},
      {1e-5, "1e-05"},
      {0.00001234, "1.234e-05"},
      {5e-324, "5e-324"},
      {std::nan(""), "NaN"},
      {kInf, "+Inf"},
      {-kInf, "-Inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatGoG(c.value), c.text) << c.text;
}

// encoding/json's float encoding
TEST(GoFormatTest, FormatJsonNumber) {
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {100, "100"},
      {0.5, "0.5"},
      {-2.5, "-2.5"},
      {12.3, "12.3"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e20, "100000000000000000000"},
      // Above 2^53 Go pads the shortest digits with zeros instead of printing the exact value.
      {1.2345678901234567e20, "123456789012345670000"},
      {1e21, "1e+21"},
      {-1.5e300, "-1.5e+300"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {-1.25e-7, "-1.25e-7"},
      {5e-324, "5e-324"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatJsonNumber(c.value), c.text) << c.text;
}

TEST(GoFormatTest, AppendKeepsWhatIsThere) {
  std::string out = "x=";
  AppendGoG(out, 1e6);
  out += ",y=";
  AppendJsonNumber(out, 1e-7);
  EXPECT_EQ(out, "x=1e+06,y=1e-7");
}

}  // namespace
}  // namespace agent::util
