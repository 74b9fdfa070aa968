// Where time and chance come from: the wall clock, the steady clock, a sleep that a stop request
// ends, and the random draws (pauses, start offsets, server picks, job numbers).
//
// Every loop, pause and time stamp of the agent goes through one TimeSource, handed down by its
// owner, so that a test drives them all with a SimulatedTime (util/simulated_time.h) instead of
// sleeping through them. SystemTime() is the real one. Implementations are thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <utility>

namespace agent::util {

class TimeSource {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  using SteadyTime = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~TimeSource() = default;

  virtual WallTime Now() const = 0;
  virtual SteadyTime SteadyNow() const = 0;
  // Waits until the steady clock reaches `deadline` unless `stop` is requested first. False when
  // stopped, also when the stop came before the call.
  virtual bool SleepUntil(SteadyTime deadline, std::stop_token stop) = 0;
  // A uniformly random integer from 0 to n - 1; 0 when n is 0 or less.
  virtual int64_t RandInt(int64_t n) = 0;

  bool SleepFor(Duration duration, std::stop_token stop) {
    return SleepUntil(SteadyNow() + duration, std::move(stop));
  }
  // Now() in whole seconds since the Unix epoch.
  int64_t UnixSeconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
  }
};

// The real clocks; draws come from a generator per thread, seeded from the system's entropy.
// Stateless: one constant instance for the whole process.
TimeSource& SystemTime();

}  // namespace agent::util
