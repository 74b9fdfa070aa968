// Worker threads started when a job finds none waiting, up to a limit, and ended once idle for a
// while: an agent with nothing to do keeps none, a burst still gets as many as a fixed pool would.
// Serves the HTTP listeners' connections and the periodic jobs.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace agent::util {

class OnDemandPool {
 public:
  // Threads are named `name` (the kernel keeps 15 bytes).
  OnDemandPool(std::string name, size_t max_threads, std::chrono::steady_clock::duration idle);
  ~OnDemandPool();
  OnDemandPool(const OnDemandPool&) = delete;
  OnDemandPool& operator=(const OnDemandPool&) = delete;

  void Enqueue(std::function<void()> job);
  // Runs the jobs already queued, then joins every thread.
  void Shutdown();

  // Threads now running, busy or waiting.
  size_t threads() const;

 private:
  void Work(std::list<std::thread>::iterator self);
  // Joins threads that ended on their own; `mu_` held.
  void ReapEnded();

  const std::string name_;
  const size_t max_threads_;
  const std::chrono::steady_clock::duration idle_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::list<std::thread> running_;
  std::list<std::thread> ended_;
  size_t waiting_ = 0;
  bool stopping_ = false;
};

}  // namespace agent::util
