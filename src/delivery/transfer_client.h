// The transfer client: delivery of metric samples to the main transfer service and to the
// optional gray one, and the process-wide delivery counters.
//
// Update lends a pooled connection (GGrpcCache); every other operation dials a channel for its
// one call and drops it on return. Every request carries a fresh version-4 SessionId; the agent's
// own sends carry the agent token, which no log line shows. Operations never retry by themselves:
// callers pass the attempt number of their own retry loop as `retry`.
//
// Thread-safe: operations may run at once in any number of tasks; they share only the pool, the
// configuration snapshot and the atomic counters. The ThirdPart operations complete the caller's
// request in place, so the caller must not share it during the call.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <variant>

#include "absl/status/status.h"
#include "absl/types/span.h"
#include "collect/metric_value.h"
#include "talvor3.pb.h"
#include "util/json_bind.h"

namespace agent::delivery {

using collect::MetricValue;
using StringMetricValue = talvor3::TransferStringRequest::MetricValue;

// Delivery counters, read by the self-metrics and self statistics.
inline std::atomic<int64_t> TransferSuccessNum{0};
inline std::atomic<int64_t> TransferCurrentLatency{0};
inline std::atomic<int64_t> TransferMaxLatency{0};
inline std::atomic<int64_t> TransferSuccessNumGray{0};
inline std::atomic<int64_t> TransferCurrentLatencyGray{0};
inline std::atomic<int64_t> TransferMaxLatencyGray{0};
inline std::atomic<int64_t> ThirdPartSuccessNum{0};
inline std::atomic<int64_t> ThirdPartCurrentLatency{0};
inline std::atomic<int64_t> ThirdPartMaxLatency{0};
inline std::atomic<int64_t> ThirdPartInvalidPoints{0};
inline std::atomic<int64_t> ThirdPartGraySuccessNum{0};
inline std::atomic<int64_t> ThirdPartGrayCurrentLatency{0};
inline std::atomic<int64_t> ThirdPartGrayMaxLatency{0};
inline std::atomic<int64_t> ThirdPartGrayInvalidPoints{0};
// Raised by the callers' retry loops, one per retry towards the main or the gray service.
inline std::atomic<int64_t> TransferRetryNum{0};
inline std::atomic<int64_t> TransferGrayRetryNum{0};

// What the push endpoints answer for a pushed request: "Total", "SessionId" (main) or "SessionID"
// (gray), "Valid", "Invalid", "Message", "RetCode", as far as the operation got. Keys are sorted,
// as the endpoints write the object.
using ResultValue = std::variant<int64_t, std::string>;
using ResultMap = std::map<std::string, ResultValue, std::less<>>;
util::Json ResultMapToJson(const ResultMap& result);

struct ThirdPartResult {
  absl::Status status;
  ResultMap result;
};

// Samples to the main service over a pooled connection; an empty list succeeds without a call.
// A failed call removes the address used from the pool.
absl::Status Update(absl::Span<const MetricValue> values, int retry);
// The same samples to the gray service ("transfergray"), also when the list is empty.
absl::Status UpdateGary(absl::Span<const MetricValue> values);
// Samples with text values to the main service, also when the list is empty.
absl::Status StringUpdate(absl::Span<const StringMetricValue> values);

// A whole request pushed by a local program with its own token, to the main or the gray
// service. Empty Ip and SessionId of `request` are filled in place; a request without token is
// refused before anything is sent. The result is filled however far the operation got.
ThirdPartResult ThirdPartUpload(talvor3::TransferRequest& request, int retry);
ThirdPartResult ThirdPartGaryUpload(talvor3::TransferRequest& request, int retry);

// Log forms. The request record has no token; the answer record has every field, zero or not:
// {"Total":..,"Invalid":..,"Latency":..,"Message":..,"SessionId":..}.
util::Json formatTransferStringRequest(const talvor3::TransferStringRequest& request);
util::Json TransferAnswerRecord(const talvor3::TransferResponse& response);
util::Json TransferAnswerRecord(const talvor3::TransferStringResponse& response);

}  // namespace agent::delivery
