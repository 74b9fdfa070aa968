// Commands run by collectors and plugins: the logged form of a time-out-bounded wait, and the
// standard output of a shell line. Built on util/sys/child_process.h; thread-safe.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "util/sys/child_process.h"
#include "util/time_source.h"

namespace agent::collect {

using util::Child;
using util::CmdRunResult;
using util::SpawnOptions;
using util::StartChild;

// util::RunWithTimeout, with a WARN line when the time-out kills the child's group and an ERROR
// line when that kill fails. `jobId` only labels the log lines.
[[nodiscard]] CmdRunResult CmdRunWithTimeout(Child& child, std::chrono::milliseconds timeout,
                                             int jobId);

// A job number for log lines: a draw of `time`, 0 to 999.
int NewJobId(util::TimeSource& time);

// The standard output of "sh -c cmdStr" (standard error discarded), or an error when the command
// could not start, failed, or ran past `timeout` (its process group is then killed). The job
// number of its log lines is drawn from `time`.
absl::StatusOr<std::string> getCmdOutBytes(
    util::TimeSource& time, std::string_view cmdStr,
    std::chrono::milliseconds timeout = std::chrono::seconds(3));

}  // namespace agent::collect
