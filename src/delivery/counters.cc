/*
 * Lets many threads count sends and dialled connections without a lock, and publishes the dial
 * counts as gauges. Each count goes to the record the caller passes, while the two gauges are
 * globals shared by all records.
 */
#include "delivery/counters.h"

#include <string>
#include <vector>

namespace agent::delivery {

void SendCounters::Record(int64_t samples, int64_t latency) const {
  success.fetch_add(samples);
  current_latency.store(latency);
  int64_t max = max_latency.load();
  // A failed exchange reloads max, so the test runs against the newest value. With max 80 and
  // latency 120, a rival storing 150 first makes the exchange fail, max becomes 150 and the loop
  // ends, leaving 150 in place.
  while (latency > max && !max_latency.compare_exchange_weak(max, latency)) {
  }
}

DeliveryCounters& DeliveryCounters::Process() {
  static auto* const counters = new DeliveryCounters;
  return *counters;
}

const std::shared_ptr<util::GaugeVec> TransferConnCreateNums = std::make_shared<util::GaugeVec>(
    util::MetricOpts{"transfer", "connections", "create", "connections create nums"},
    std::vector<std::string>{"connections"});
const std::shared_ptr<util::GaugeVec> HbsConnCreateNums = std::make_shared<util::GaugeVec>(
    util::MetricOpts{"heartbeat", "connections", "create", "connections create nums"},
    std::vector<std::string>{"connections"});

void CountCreatedConn(DeliveryCounters& counters, ConnKind kind) {
  const bool transfer = kind == ConnKind::kTransfer;
  std::atomic<int64_t>& counter =
      transfer ? counters.TransferCreateGrpcConnections : counters.HbsCreateGrpcConnections;
  counter.fetch_add(1);
  // Reading the counter again (not the value we made) lets the last writer of racing
  // increments leave the gauge equal to the counter.
  (transfer ? *TransferConnCreateNums : *HbsConnCreateNums)
      .WithLabelValues({transfer ? "TransferCreate" : "HbsCreate"})
      .Set(static_cast<double>(counter.load()));
}

}  // namespace agent::delivery
