// The agent's random choices: pauses between retries, start offsets, server picks, job numbers.
// Thread-safe: each thread draws from its own generator, seeded from the system's entropy.
#pragma once

#include <cstdint>

#include "absl/random/random.h"

namespace agent::util {

// A uniformly random integer from 0 to n - 1; 0 when n is 0 or less.
inline int64_t RandInt(int64_t n) {
  if (n <= 0) return 0;
  thread_local absl::BitGen generator;
  return absl::Uniform<int64_t>(generator, 0, n);
}

}  // namespace agent::util
