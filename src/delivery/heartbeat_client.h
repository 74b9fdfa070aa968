// The heartbeat client: the four calls the agent makes on the heartbeat service, each on a
// connection lent by its pool (the server the hash ring picks for the agent's address).
//
// Every call sends a fresh SessionId, gets a deadline of heartbeat.timeout seconds, logs its
// request and answer, and returns the answer without looking into it. A failed call leaves the
// pool's addresses alone. The pool, the configuration source and the counters must outlive the
// client. Thread-safe: any number of calls may run at once.
#pragma once

#include <cstdint>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "core/config.h"
#include "delivery/counters.h"
#include "delivery/grpc_pool.h"
#include "talvor3.pb.h"
#include "util/time_source.h"

namespace agent::delivery {

class HeartbeatClient {
 public:
  // Requests are stamped with the wall clock of `time`.
  HeartbeatClient(GrpcCache& pool, core::ConfigSource config, DeliveryCounters& counters,
                  const util::TimeSource& time);

  // The agent's task lists: plugin items, watched processes and ports.
  absl::StatusOr<talvor3::MonitorItemsResponse> MinePlugins(std::string_view ip);
  // The alive signal number `count`, stamped with the current Unix seconds.
  absl::StatusOr<talvor3::HeartbeatAliveResponse> MineHeartbeatAlive(int64_t count,
                                                                     std::string_view ip);
  // The kernel-log keyword rules.
  absl::StatusOr<talvor3::KernelLogConfResponse> MineKernelLogKeywords(std::string_view ip);
  absl::Status ReportVersion(std::string_view ip, std::string_view version);

 private:
  template <typename Call, typename Request>
  auto Invoke(const Call& call, std::string_view ip, const Request& request);

  GrpcCache& pool_;
  const core::ConfigSource config_;
  DeliveryCounters& counters_;
  const util::TimeSource& time_;
};

}  // namespace agent::delivery
