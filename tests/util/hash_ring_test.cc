#include "util/hash_ring.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "absl/strings/str_cat.h"

namespace agent::util {
namespace {

uint32_t ZlibCrc(const std::string& s) {
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

HashRing RingOf(const std::vector<std::string>& members) {
  HashRing ring;
  for (const std::string& m : members) ring.Add(m);
  return ring;
}

const std::vector<std::string> kMembers = {"10.0.0.5:8433", "10.0.0.6:8433", "10.0.0.7:8433"};

// Expected owners worked out apart from this code (Python's zlib.crc32 over the texts
// "0<member>" ... "19<member>").
TEST(HashRingTest, KnownKeysGoToKnownMembers) {
  struct Case {
    std::string key;
    std::string want;
  };
  const Case cases[] = {
      {"192.168.1.10", "10.0.0.7:8433"},
      {"192.168.1.11", "10.0.0.6:8433"},
      {"10.1.2.3", "10.0.0.7:8433"},
      {"172.16.0.1", "10.0.0.5:8433"},
      {"127.0.0.1", "10.0.0.6:8433"},
      // A key whose hash equals a point of 10.0.0.5 goes to the next point, not to that one.
      {"010.0.0.5:8433", "10.0.0.7:8433"},
      // Hash 0xffc5e0c2 lies past the largest point: it wraps to the smallest (10.0.0.7).
      {"10.9.0.31", "10.0.0.7:8433"},
  };
  const HashRing ring = RingOf(kMembers);
  const HashRing reversed = RingOf({kMembers.rbegin(), kMembers.rend()});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    for (int round = 0; round < 3; ++round) EXPECT_EQ(ring.Get(c.key).value_or(""), c.want);
    // Without collisions the order of addition does not matter.
    EXPECT_EQ(reversed.Get(c.key).value_or(""), c.want);
  }
}

TEST(HashRingTest, LaterMemberOwnsACollidingPoint) {
  // "1410.0.81.79:8433" and "510.0.224.104:8433" share one CRC-32, and "key-55" falls to it.
  const std::string a = "10.0.81.79:8433", b = "10.0.224.104:8433";
  ASSERT_EQ(ZlibCrc("14" + a), ZlibCrc("5" + b));
  EXPECT_EQ(RingOf({a, b}).Get("key-55").value_or(""), b);
  EXPECT_EQ(RingOf({b, a}).Get("key-55").value_or(""), a);
}

TEST(HashRingTest, AddingAMemberMovesOnlyKeysToIt) {
  const HashRing before = RingOf(kMembers);
  HashRing after = RingOf(kMembers);
  const std::string added = "10.0.0.8:8433";
  after.Add(added);
  int moved = 0;
  for (int i = 0; i < 2000; ++i) {
    const std::string key = absl::StrCat("10.20.", i / 256, ".", i % 256);
    const std::string old_owner = before.Get(key).value_or("");
    const std::string new_owner = after.Get(key).value_or("");
    if (new_owner != old_owner) {
      EXPECT_EQ(new_owner, added) << key;
      ++moved;
    }
  }
  // About a quarter of the keys should move; the bounds only rule out "none" and "all".
  EXPECT_GT(moved, 100);
  EXPECT_LT(moved, 1500);
}

TEST(HashRingTest, EmptyRingIsAnError) {
  const absl::StatusOr<std::string> got = HashRing().Get("10.0.0.1");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().message(), "empty circle");
}

}  // namespace
}  // namespace agent::util
