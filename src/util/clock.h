// The time source of everything whose result depends on "now". Production code passes
// SystemClock(); a test passes a ManualClock so that dates and time stamps are the ones it chose.
// A Clock may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>

namespace agent::util {

using Clock = std::function<std::chrono::system_clock::time_point()>;

inline Clock SystemClock() {
  return [] { return std::chrono::system_clock::now(); };
}

// A clock that stands still until it is set. Thread-safe; it must outlive the Clock it hands out.
class ManualClock {
 public:
  explicit ManualClock(std::chrono::system_clock::time_point start) : now_(start) {}

  void Set(std::chrono::system_clock::time_point now) { now_.store(now); }
  Clock AsClock() {
    return [this] { return now_.load(); };
  }

 private:
  std::atomic<std::chrono::system_clock::time_point> now_;
};

}  // namespace agent::util
