#include "util/hash_ring.h"

#include <zlib.h>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"

namespace agent::util {
namespace {

uint32_t Crc32(std::string_view text) {
  // zlib takes the length as uInt; ring texts are addresses, far below its limit.
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
}

}  // namespace

void HashRing::Add(std::string_view member) {
  const absl::string_view m(member.data(), member.size());
  for (int i = 0; i < kPointsPerMember; ++i) {
    points_.insert_or_assign(Crc32(absl::StrCat(i, m)), std::string(member));
  }
}

absl::StatusOr<std::string> HashRing::Get(std::string_view key) const {
  if (points_.empty()) return absl::NotFoundError("empty circle");
  auto it = points_.upper_bound(Crc32(key));
  if (it == points_.end()) it = points_.begin();
  return it->second;
}

}  // namespace agent::util
