#include "util/on_demand_pool.h"

#include <pthread.h>

#include <utility>

namespace agent::util {

OnDemandPool::OnDemandPool(std::string name, size_t max_threads,
                           std::chrono::steady_clock::duration idle)
    : name_(std::move(name)), max_threads_(max_threads), idle_(idle) {}

OnDemandPool::~OnDemandPool() { Shutdown(); }

void OnDemandPool::Enqueue(std::function<void()> job) {
  std::unique_lock lock(mu_);
  ReapEnded();
  jobs_.push_back(std::move(job));
  if (jobs_.size() > waiting_ && running_.size() < max_threads_) {
    running_.emplace_front();
    running_.front() = std::thread(&OnDemandPool::Work, this, running_.begin());
  } else {
    wake_.notify_one();
  }
}

void OnDemandPool::Shutdown() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  wake_.notify_all();
  std::list<std::thread> threads;
  threads.splice(threads.end(), running_);
  threads.splice(threads.end(), ended_);
  lock.unlock();
  for (std::thread& thread : threads) thread.join();
}

size_t OnDemandPool::threads() const {
  std::lock_guard lock(mu_);
  return running_.size();
}

void OnDemandPool::Work(std::list<std::thread>::iterator self) {
  pthread_setname_np(pthread_self(), name_.c_str());
  std::unique_lock lock(mu_);
  for (;;) {
    ++waiting_;
    const bool woken =
        wake_.wait_for(lock, idle_, [this] { return stopping_ || !jobs_.empty(); });
    --waiting_;
    if (jobs_.empty()) {
      if (stopping_) return;  // shutdown joins this thread
      if (!woken) break;
      continue;
    }
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
  // Idle: hand this thread over to be joined by the next enqueue or the shutdown.
  ended_.splice(ended_.end(), running_, self);
}

void OnDemandPool::ReapEnded() {
  for (std::thread& thread : ended_) thread.join();
  ended_.clear();
}

}  // namespace agent::util
