#include "delivery/retry.h"

#include <chrono>

namespace agent::delivery {

bool DeliverWithRetries(const std::function<absl::Status(int attempt)>& attempt,
                        std::atomic<int64_t>& retries, util::TimeSource& time,
                        const std::function<void(int attempt, const absl::Status& error)>& failed,
                        std::stop_token stop) {
  // Pause bounds in seconds before attempts 1 and 2.
  constexpr int64_t kPauseBound[] = {0, 5, 30};
  for (int n = 0; n < 3; ++n) {
    if (n > 0) {
      retries.fetch_add(1);
      if (!time.SleepFor(std::chrono::seconds(time.RandInt(kPauseBound[n])), stop)) return false;
    }
    const absl::Status status = attempt(n);
    if (status.ok()) return true;
    failed(n, status);
  }
  return false;
}

}  // namespace agent::delivery
