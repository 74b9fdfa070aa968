// The delivery subsystem's counters in one record: what the statistics, the self-metrics and the
// connection-creation gauges read. Every client, queue and spool counts into the record it was
// given.
//
// Thread-safe: atomics; a maximum is raised with compare-and-swap, so that two sends raising it at
// once cannot lower it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "util/prometheus.h"

namespace agent::delivery {

// One kind of successful send: samples delivered, the latency the service reported last, and the
// largest one since start.
struct SendCounters {
  std::atomic<int64_t>& success;
  std::atomic<int64_t>& current_latency;
  std::atomic<int64_t>& max_latency;

  void Record(int64_t samples, int64_t latency) const;
};

struct DeliveryCounters {
  // The agent's own batches, to the main and the gray service.
  std::atomic<int64_t> TransferSuccessNum{0};
  std::atomic<int64_t> TransferCurrentLatency{0};
  std::atomic<int64_t> TransferMaxLatency{0};
  std::atomic<int64_t> TransferSuccessNumGray{0};
  std::atomic<int64_t> TransferCurrentLatencyGray{0};
  std::atomic<int64_t> TransferMaxLatencyGray{0};
  // Requests pushed by local programs and relayed.
  std::atomic<int64_t> ThirdPartSuccessNum{0};
  std::atomic<int64_t> ThirdPartCurrentLatency{0};
  std::atomic<int64_t> ThirdPartMaxLatency{0};
  std::atomic<int64_t> ThirdPartInvalidPoints{0};
  std::atomic<int64_t> ThirdPartGraySuccessNum{0};
  std::atomic<int64_t> ThirdPartGrayCurrentLatency{0};
  std::atomic<int64_t> ThirdPartGrayMaxLatency{0};
  std::atomic<int64_t> ThirdPartGrayInvalidPoints{0};
  // One per retry of a delivery (batch or spool chunk) towards the main or the gray service.
  std::atomic<int64_t> TransferRetryNum{0};
  std::atomic<int64_t> TransferGrayRetryNum{0};
  // Pooled connections dialled since start.
  std::atomic<int64_t> TransferCreateGrpcConnections{0};
  std::atomic<int64_t> HbsCreateGrpcConnections{0};
  // Spool lines that could not be decoded.
  std::atomic<int64_t> UnmarshalFailedNum{0};
  // Records the spool could not write when they came (kept in memory and written later), those
  // dropped beyond what memory keeps, and those deleted with the oldest files past
  // resend.maxsize or resend.minfree.
  std::atomic<int64_t> SpoolStoreFailedNum{0};
  std::atomic<int64_t> SpoolDroppedNum{0};
  std::atomic<int64_t> SpoolEvictedNum{0};

  SendCounters Transfer() {
    return {TransferSuccessNum, TransferCurrentLatency, TransferMaxLatency};
  }
  SendCounters TransferGray() {
    return {TransferSuccessNumGray, TransferCurrentLatencyGray, TransferMaxLatencyGray};
  }
  SendCounters ThirdPart() {
    return {ThirdPartSuccessNum, ThirdPartCurrentLatency, ThirdPartMaxLatency};
  }
  SendCounters ThirdPartGray() {
    return {ThirdPartGraySuccessNum, ThirdPartGrayCurrentLatency, ThirdPartGrayMaxLatency};
  }

  // transfer_connections_create and heartbeat_connections_create, label "connections": the
  // creation counters as gauges, registered by the owner of the record.
  const std::shared_ptr<util::GaugeVec> TransferConnCreateNums = std::make_shared<util::GaugeVec>(
      util::MetricOpts{"transfer", "connections", "create", "connections create nums"},
      std::vector<std::string>{"connections"});
  const std::shared_ptr<util::GaugeVec> HbsConnCreateNums = std::make_shared<util::GaugeVec>(
      util::MetricOpts{"heartbeat", "connections", "create", "connections create nums"},
      std::vector<std::string>{"connections"});
};

enum class ConnKind { kTransfer, kHeartbeat };
// Adds one to the creation counter of `kind` in `counters` and sets its gauge series
// ("TransferCreate" or "HbsCreate") to the new value.
void CountCreatedConn(DeliveryCounters& counters, ConnKind kind);

}  // namespace agent::delivery
