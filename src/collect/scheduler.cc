#include "collect/scheduler.h"

#include <iterator>
#include <thread>
#include <utility>

#include "core/config.h"
#include "core/logger.h"
#include "util/random.h"

namespace agent::collect {
namespace {

int64_t UnixNanos(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

SchedulerCounters& SchedulerCounters::Process() {
  static auto* const counters = new SchedulerCounters;
  return *counters;
}

void updateBuildInLatency(int64_t startTime, SchedulerCounters& counters,
                          const util::Clock& clock) {
  const int64_t latency = (UnixNanos(clock()) - startTime) / 1'000'000;
  counters.BuiltInCurrentLatency.store(latency);
  int64_t max = counters.BuiltInMaxLatency.load();
  while (latency > max && !counters.BuiltInMaxLatency.compare_exchange_weak(max, latency)) {
  }
}

bool CollectRound(int64_t sec, const std::vector<NamedFunc>& fns,
                  util::BoundedQueue<MetricValue>& queue, SchedulerCounters& counters,
                  const SchedulerTiming& timing) {
  const std::chrono::system_clock::time_point tick = timing.clock();
  std::vector<MetricValue> items;
  for (const NamedFunc& f : fns) {
    CollectorResult got = f.Fn();
    if (!got.has_value()) {
      ERRORF("[cron][collect] items is nil, func name: %s\n", f.Name);
    } else if (got->empty()) {
      INFOF("[cron][collect] items length is 0, func name: %s\n", f.Name);
    } else {
      items.insert(items.end(), std::make_move_iterator(got->begin()),
                   std::make_move_iterator(got->end()));
    }
  }
  counters.BuiltInProcesNum.fetch_add(static_cast<int64_t>(items.size()));
  updateBuildInLatency(UnixNanos(tick), counters, timing.clock);
  if (items.empty()) return true;

  const int64_t timestamp = UnixSeconds(tick);
  // One address per round: a reload during the round takes effect with the next one.
  const std::string endpoint = core::Config()->Ip;
  for (MetricValue& item : items) {
    item.set_endpoint(endpoint);
    item.set_timestamp(timestamp);
    item.set_frequency(sec);
    if (queue.Push(std::move(item)) == util::QueueResult::kClosed) return false;
  }
  counters.LastUploadTime.store(UnixSeconds(timing.clock()));
  return true;
}

void Collect(std::vector<FuncsAndInterval> groups, util::BoundedQueue<MetricValue>& queue,
             SchedulerCounters& counters, util::PeriodicJobs& jobs, const SchedulerTiming& timing) {
  std::this_thread::sleep_for(timing.second);
  if (!core::Config()->Transfer->Enabled) {
    WARNF("[cron][Collect] transfer is disable");
    return;
  }
  for (FuncsAndInterval& group : groups) {
    if (group.Fs.empty()) continue;
    const auto period = group.Interval * timing.second;
    jobs.Every(util::RandInt(group.Interval) * timing.second + period, period,
               [group = std::move(group), &queue, &counters, timing](std::stop_token) {
                 return CollectRound(group.Interval, group.Fs, queue, counters, timing);
               });
  }
}

}  // namespace agent::collect
