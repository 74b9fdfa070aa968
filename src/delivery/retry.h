// The retry rule shared by the batch sender and the spool resenders: up to three attempts of one
// delivery, with random pauses before the second (0 to 4 s) and the third (0 to 29 s).
// Thread-safe; the pauses go through a Sleeper so that tests do not sleep through them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

#include "absl/status/status.h"

namespace agent::delivery {

// How a delivery waits; tests pass one that records the pause and returns at once.
using Sleeper = std::function<void(std::chrono::milliseconds)>;
Sleeper RealSleeper();

// Runs `attempt` (numbered 0, 1, 2) until one succeeds. Before attempts 1 and 2, adds 1 to
// `retries` and sleeps RandInt(5) or RandInt(30) seconds. `failed` is told of every failed
// attempt with its number and error. True at the first success, false after three failures.
bool DeliverWithRetries(const std::function<absl::Status(int attempt)>& attempt,
                        std::atomic<int64_t>& retries, const Sleeper& sleep,
                        const std::function<void(int attempt, const absl::Status& error)>& failed);

}  // namespace agent::delivery
