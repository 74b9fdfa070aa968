#include "util/go_parse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace agent::util {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// What strconv answers: a value, or the error text.
template <typename T>
struct Case {
  std::string text;
  T value;
  std::string error;  // empty when the text parses
};

template <typename T, typename Parse>
void Check(const Case<T>& c, Parse parse) {
  SCOPED_TRACE("\"" + c.text + "\"");
  const absl::StatusOr<T> got = parse(c.text);
  if (c.error.empty()) {
    ASSERT_TRUE(got.ok()) << got.status();
    if constexpr (std::is_floating_point_v<T>) {
      if (std::isnan(c.value)) {
        EXPECT_TRUE(std::isnan(*got));
        return;
      }
    }
    EXPECT_EQ(*got, c.value);
  } else {
    ASSERT_FALSE(got.ok()) << *got;
    EXPECT_EQ(got.status().message(), c.error);
  }
}

TEST(GoParseTest, ParseUint) {
  const Case<uint64_t> cases[] = {
      {"0", 0, ""},
      {"18446744073709551615", 18446744073709551615u, ""},
      {"18446744073709551616", 0,
       "strconv.ParseUint: parsing \"18446744073709551616\": value out of range"},
      {"-1", 0, "strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {"+1", 0, "strconv.ParseUint: parsing \"+1\": invalid syntax"},
      {"1 ", 0, "strconv.ParseUint: parsing \"1 \": invalid syntax"},
      {"", 0, "strconv.ParseUint: parsing \"\": invalid syntax"},
  };
  for (const auto& c : cases) Check(c, ParseUint);
}

TEST(GoParseTest, ParseInt) {
  const Case<int64_t> cases[] = {
      {"-1", -1, ""},
      {"+42", 42, ""},
      {"9223372036854775807", std::numeric_limits<int64_t>::max(), ""},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min(), ""},
      {"9223372036854775808", 0,
       "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"-", 0, "strconv.ParseInt: parsing \"-\": invalid syntax"},
      {"1x", 0, "strconv.ParseInt: parsing \"1x\": invalid syntax"},
  };
  for (const auto& c : cases) Check(c, ParseInt);
}

TEST(GoParseTest, ParseFloat) {
  const Case<double> cases[] = {
      {"0.52", 0.52, ""},
      {"65535", 65535, ""},
      {"+5", 5, ""},
      {"-2.5e3", -2500, ""},
      {".5", 0.5, ""},
      {"5.", 5, ""},
      {"inf", kInf, ""},
      {"-Infinity", -kInf, ""},
      {"+INF", kInf, ""},
      {"NaN", std::nan(""), ""},
      {"1e-400", 0, ""},  // underflow is not an error
      {"1e400", 0, "strconv.ParseFloat: parsing \"1e400\": value out of range"},
      {"unlimited", 0, "strconv.ParseFloat: parsing \"unlimited\": invalid syntax"},
      {"1e", 0, "strconv.ParseFloat: parsing \"1e\": invalid syntax"},
      {"0x10", 0, "strconv.ParseFloat: parsing \"0x10\": invalid syntax"},
      {"", 0, "strconv.ParseFloat: parsing \"\": invalid syntax"},
      {" 1", 0, "strconv.ParseFloat: parsing \" 1\": invalid syntax"},
  };
  for (const auto& c : cases) Check(c, ParseFloat);
}

}  // namespace
}  // namespace agent::util
