#include "util/go_json.h"

#include <gtest/gtest.h>

#include <limits>

namespace agent::util {
namespace {

TEST(GoJsonTest, WritesWhatGoWouldWrite) {
  struct Case {
    Json json;
    std::string_view want;
  };
  const Case cases[] = {
      {Json::object({{"b", 1}, {"a", -2}}), R"({"b":1,"a":-2})"},  // stored order kept
      {Json::array({5.0, 0.25, 1e21, 1e-7}), "[5,0.25,1e+21,1e-7]"},
      {Json::array({std::numeric_limits<double>::quiet_NaN(), nullptr}), "[null,null]"},
      {Json("a<b>&\"c\"\n\x01 \xff é\u2028"), R"("a\u003cb\u003e\u0026\"c\"\n\u0001 \ufffd é\u2028")"},
      {Json::object({{"ok", true}, {"list", Json::array()}, {"big", uint64_t{18446744073709551615u}}}),
       R"({"ok":true,"list":[],"big":18446744073709551615})"},
  };
  for (const Case& c : cases) EXPECT_EQ(DumpGoJson(c.json), c.want) << c.json.dump();
}

}  // namespace
}  // namespace agent::util
