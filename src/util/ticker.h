// Periodic waiting with Go's ticker semantics, and a sleep that a stop request cuts short.
//
// A Ticker's first tick comes one period after it was made. A round that overruns leaves at most
// one tick pending (delivered at once by the next Wait) and drops the others, keeping the phase:
// ticks stay on start + k * period. Background tasks run for the life of the process; the stop
// token exists so that tests can end them.
//
// A Ticker belongs to one task; SleepFor may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace agent::util {

// Sleeps for `duration` unless `stop` is requested first. False when stopped.
inline bool SleepFor(std::chrono::steady_clock::duration duration, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return !cv.wait_for(lock, stop, duration, [] { return false; }) && !stop.stop_requested();
}

class Ticker {
 public:
  explicit Ticker(std::chrono::steady_clock::duration period)
      : period_(period), next_(std::chrono::steady_clock::now() + period) {}

  // Waits for the next tick. False when `stop` was requested.
  bool Wait(std::stop_token stop) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_) {
      // The pending tick; those that fell due meanwhile are dropped.
      next_ += period_ * ((now - next_) / period_ + 1);
      return !stop.stop_requested();
    }
    if (!SleepFor(next_ - now, stop)) return false;
    next_ += period_;
    return true;
  }

 private:
  const std::chrono::steady_clock::duration period_;
  std::chrono::steady_clock::time_point next_;
};

}  // namespace agent::util
