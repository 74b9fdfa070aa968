// The send queue: collected records wait in a bounded queue, one consumer task moves them into the
// current batch, and a batch is delivered when it reaches package.size records or at the next tick
// of the batch timer. A delivery tries the main transfer service, then the gray one, three times
// each; what fails is spooled to disk. Repeated failures open a back-off window per service during
// which batches go straight to the spool.
//
// Thread-safe. Producers push into receiveQueue() from any task; the consumer and the timer are
// tasks owned by the ReceiveData. The batch lock is held for a whole delivery (attempts, pauses and
// spool writes) and keeps appends out meanwhile, so a slow service holds the consumer back, the
// queue fills and producers wait. A queue delivers through a transfer client, spools through a
// Spool, reads its settings through a configuration source and takes time from a time source, all
// of which must outlive it. Destroying it stops its tasks and waits for them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

#include "collect/metric_value.h"
#include "core/config.h"
#include "delivery/spool.h"
#include "delivery/transfer_client.h"
#include "util/bounded_queue.h"
#include "util/task_group.h"
#include "util/time_source.h"

namespace agent::delivery {

using collect::MetricValue;

class ReceiveData {
 public:
  // A queue of `queuelen` records (positive: start-up passes package.queuelen as
  // core::PackageQueueLen gives it). The pauses between attempts, the consumer's start delay (0 to
  // 9 s at random) and the `now` of each delivery (for the back-off windows and the spool's file
  // names) come from `time`.
  ReceiveData(TransferClient& client, Spool& spool, core::ConfigSource config,
              util::TimeSource& time, int64_t queuelen);
  // Stops the consumer and the timer and waits for them (an unfinished delivery ends first).
  ~ReceiveData();
  ReceiveData(const ReceiveData&) = delete;
  ReceiveData& operator=(const ReceiveData&) = delete;

  // Where producers put records; a full queue makes them wait.
  util::BoundedQueue<MetricValue>& receiveQueue() { return receiveQueue_; }
  // The queue's capacity.
  int64_t QueueLen() const { return queue_len_; }

  // Starts the consumer task (once): after its start delay it prints a line on standard output and
  // then moves every record it takes into the batch.
  void StoreMetricValue();
  // Starts the batch timer (once): each tick of `period` (positive: start-up passes
  // core::PackageFrequency) delivers the batch unless it is empty. A round that overruns leaves
  // at most one tick waiting.
  void PackageDataTimer(std::chrono::milliseconds period);

  // Appends one record under the batch lock. A batch that reaches package.size is delivered in the
  // caller's task before the lock is let go, so that no tick can take the batch in between and
  // leave an empty one to deliver.
  void appendData(MetricValue record);

 private:
  // A back-off window: its start in Unix seconds and its length in seconds; 0 and 0 mean none.
  struct Window {
    int64_t start = 0;
    int64_t length = 0;

    bool Contains(int64_t now) const;
    // Once the window is over: a new, longer one (30, 60, 120, then 300 s) when there were
    // failures and no success; none when there was a success among them.
    void Evaluate(int64_t failed, int64_t succeeded, int64_t now);
  };

  void consume(std::stop_token stop);
  // Delivers the batch and evaluates the back-off windows; the batch lock must be held.
  void sendData();
  // Appends the batch to the spool folder `dir`; the batch lock must be held.
  void startToStore(std::string_view dir);
  void evaluateBackOff(int64_t now);

  // The back-off counters since the last evaluation: deliveries started, and successful
  // deliveries and failed attempts per service.
  struct BackOffCounts {
    int64_t ReqCount = 0;
    int64_t SuccessCount = 0;
    int64_t FailedCount = 0;
    int64_t SuccessCountGray = 0;
    int64_t FailedCountGray = 0;
  };

  TransferClient& client_;
  Spool& spool_;
  const core::ConfigSource config_;
  util::TimeSource& time_;
  const int64_t queue_len_;
  util::BoundedQueue<MetricValue> receiveQueue_;

  std::mutex mu_;  // the batch lock
  std::vector<MetricValue> items_;
  int64_t batch_size_ = 0;  // package.size when the current batch began
  Window window_;
  Window window_gray_;
  BackOffCounts counts_;

  // Last, so that the consumer and the timer end before anything they use goes.
  util::TaskGroup tasks_;
};

}  // namespace agent::delivery
