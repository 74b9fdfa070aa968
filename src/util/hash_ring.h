// A consistent-hash ring: members (address texts) own points on a 32-bit circle, and a key
// belongs to the member of the first point after the key's own hash, so that adding or removing
// one member moves only the keys that fall to its points.
//
// Each member owns 20 points: the CRC-32 (IEEE, as zlib's crc32) of the decimal index 0..19
// followed directly by the member text. A point two members share belongs to the one added
// later. A key's hash is its CRC-32; it belongs to the first point strictly greater, else to
// the smallest point.
//
// Not thread-safe: build one, then read it from any number of threads.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace agent::util {

class HashRing {
 public:
  static constexpr int kPointsPerMember = 20;

  void Add(std::string_view member);
  // The member that owns `key`; "empty circle" when there are no members.
  absl::StatusOr<std::string> Get(std::string_view key) const;

 private:
  std::map<uint32_t, std::string> points_;
};

}  // namespace agent::util
