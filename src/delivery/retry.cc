#include "delivery/retry.h"

#include <thread>

#include "util/random.h"

namespace agent::delivery {

Sleeper RealSleeper() {
  return [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
}

bool DeliverWithRetries(const std::function<absl::Status(int attempt)>& attempt,
                        std::atomic<int64_t>& retries, const Sleeper& sleep,
                        const std::function<void(int attempt, const absl::Status& error)>& failed) {
  // Pause bounds in seconds before attempts 1 and 2.
  constexpr int64_t kPauseBound[] = {0, 5, 30};
  for (int n = 0; n < 3; ++n) {
    if (n > 0) {
      retries.fetch_add(1);
      sleep(std::chrono::seconds(util::RandInt(kPauseBound[n])));
    }
    const absl::Status status = attempt(n);
    if (status.ok()) return true;
    failed(n, status);
  }
  return false;
}

}  // namespace agent::delivery
