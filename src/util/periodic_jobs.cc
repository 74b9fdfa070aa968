#include "util/periodic_jobs.h"

#include <pthread.h>

#include <algorithm>
#include <utility>

namespace agent::util {

using Clock = std::chrono::steady_clock;

PeriodicJobs::PeriodicJobs(std::string name, size_t max_workers, Clock::duration idle)
    : name_(name), workers_(std::move(name), max_workers, idle) {}

PeriodicJobs::~PeriodicJobs() {
  RequestStop();
  Join();
}

void PeriodicJobs::Every(Clock::duration first, Clock::duration period, Job job) {
  std::lock_guard lock(mu_);
  if (stop_.stop_requested()) return;
  schedules_.push_back(std::make_shared<Schedule>(
      Schedule{.period = period, .next = Clock::now() + first, .job = std::move(job)}));
  changed_ = true;
  if (!dispatcher_.joinable()) {
    dispatcher_ = std::jthread([this](std::stop_token) { Dispatch(stop_.get_token()); });
  }
  wake_.notify_one();
}

void PeriodicJobs::RequestStop() {
  std::lock_guard lock(mu_);
  stop_.request_stop();
  wake_.notify_all();
}

void PeriodicJobs::Join() {
  if (dispatcher_.joinable()) dispatcher_.join();
  workers_.Shutdown();
}

size_t PeriodicJobs::size() const {
  std::lock_guard lock(mu_);
  return schedules_.size();
}

void PeriodicJobs::Dispatch(std::stop_token stop) {
  pthread_setname_np(pthread_self(), name_.c_str());
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    const Clock::time_point now = Clock::now();
    Clock::time_point wake = Clock::time_point::max();
    for (const std::shared_ptr<Schedule>& schedule : schedules_) {
      if (now >= schedule->next) {
        schedule->next += schedule->period * ((now - schedule->next) / schedule->period + 1);
        if (schedule->running) {
          schedule->pending = true;
        } else {
          schedule->running = true;
          workers_.Enqueue([this, schedule] { Run(schedule); });
        }
      }
      wake = std::min(wake, schedule->next);
    }
    changed_ = false;
    const auto changed = [this] { return changed_; };
    if (schedules_.empty()) {
      wake_.wait(lock, stop, changed);
    } else {
      wake_.wait_until(lock, stop, wake, changed);
    }
  }
}

void PeriodicJobs::Run(const std::shared_ptr<Schedule>& schedule) {
  const std::stop_token stop = stop_.get_token();
  for (;;) {
    const bool keep = stop.stop_requested() || schedule->job(stop);
    std::lock_guard lock(mu_);
    if (!keep) {
      std::erase(schedules_, schedule);
      return;
    }
    if (!schedule->pending || stop.stop_requested()) {
      schedule->running = false;
      return;
    }
    schedule->pending = false;
  }
}

}  // namespace agent::util
