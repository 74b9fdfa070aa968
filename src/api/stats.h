// The agent's own statistics (GET /api/stats): its record, delivery, push, plugin and connection
// counters and readings of its own process.
//
// Thread-safe: every call reads the counters afresh (atomics, and copies of the pool and plugin
// maps taken under their owners' locks) and builds its own object; nothing is cached.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "api/push.h"
#include "collect/scheduler.h"
#include "delivery/counters.h"
#include "delivery/grpc_pool.h"
#include "plugins/plugin_stats.h"
#include "util/json_bind.h"

namespace agent::api {

// Where the statistics are read from.
struct StatsSources {
  const collect::SchedulerCounters& scheduler;
  const delivery::DeliveryCounters& delivery;
  const PushCounters& push;
  const delivery::GrpcCache& transfer_pool;
  const delivery::GrpcCache& hbs_pool;
  const plugins::PluginStats& plugins;
};

// The statistics object: the sections "buildin", "data", "hbsconninfo", "plugin", "proc",
// "thirdpart", "transfer" and "transferconninfo", each an object of
// "talvor3.<name>{module=agent,type=gauge,interface=Update,protocol=grpc}" keys. Keys are stored
// sorted, so util::DumpGoJson writes them in the order Go does. The memory, CPU and start-time
// keys of "proc" are left out when their reading fails.
util::Json setStatsuntime(const StatsSources& sources);

// Readings of one process under `proc_root` (`pid` is a decimal id or "self"), from its stat
// file and the boot time. NotFound when the reading is not there.
//
// Resident memory in MiB, rounded down.
absl::StatusOr<int32_t> GetMemUsage(std::string_view proc_root = "/proc",
                                    std::string_view pid = "self");
// User plus system CPU time over the time since the process started, in percent of one CPU: the
// average over its whole life, not a recent rate. 0 when `now` is not past the start. The
// process's times are the kernel's, so `now` is the real clock's unless a test says otherwise.
absl::StatusOr<double> GetCPUPercent(
    std::string_view proc_root = "/proc", std::string_view pid = "self",
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// The start time, truncated to whole seconds.
absl::StatusOr<absl::Time> GetCreateTime(std::string_view proc_root = "/proc",
                                         std::string_view pid = "self");

// RFC 3339 in whole seconds with the offset of `tz`, as Go's time.RFC3339 writes it: "Z" for a
// zero offset, "+05:30" otherwise.
std::string FormatStartTime(absl::Time t, absl::TimeZone tz = absl::LocalTimeZone());

}  // namespace agent::api
