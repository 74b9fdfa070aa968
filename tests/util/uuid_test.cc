#include "util/uuid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace agent::util {
namespace {

TEST(UuidTest, RandomVersion4InLowercaseText) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = NewUuid();
    SCOPED_TRACE(id);
    ASSERT_EQ(id.size(), 36u);
    for (size_t pos = 0; pos < id.size(); ++pos) {
      if (pos == 8 || pos == 13 || pos == 18 || pos == 23) {
        EXPECT_EQ(id[pos], '-');
      } else {
        EXPECT_TRUE((id[pos] >= '0' && id[pos] <= '9') || (id[pos] >= 'a' && id[pos] <= 'f'));
      }
    }
    EXPECT_EQ(id[14], '4');                                          // version
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);  // RFC 4122 variant
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace agent::util
