// The HTTP listeners' connection threads: started when a connection finds none waiting, up to a
// limit, and ended once idle for a while. An agent that nobody asks keeps no thread per
// listener; a burst of connections still gets as many threads as the fixed pool it replaces.
//
// Thread-safe, as the library's task queue interface requires.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace agent::api {

class OnDemandPool : public httplib::TaskQueue {
 public:
  // Threads are named `name` (the kernel keeps 15 bytes).
  OnDemandPool(std::string name, size_t max_threads, std::chrono::steady_clock::duration idle);
  ~OnDemandPool() override;

  void enqueue(std::function<void()> job) override;
  // Runs the jobs already queued, then joins every thread.
  void shutdown() override;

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

}  // namespace agent::api
