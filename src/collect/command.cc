#include "collect/command.h"

#include <utility>

#include "core/logger.h"

namespace agent::collect {

CmdRunResult CmdRunWithTimeout(Child& child, std::chrono::milliseconds timeout, int jobId) {
  CmdRunResult run = util::RunWithTimeout(child, timeout);
  if (!run.timed_out) return run;
  WARNF("[plugins][CmdRunWithTimeout] timeout, process:%s will be killed,jobid:%d", child.path(),
        jobId);
  if (!run.error.ok()) {
    ERRORF("[plugins][CmdRunWithTimeout] kill process:%s failed, error:%s,jobid:%d", child.path(),
           run.error.message(), jobId);
  }
  return run;
}

int NewJobId(util::TimeSource& time) { return static_cast<int>(time.RandInt(1000)); }

absl::StatusOr<std::string> getCmdOutBytes(util::TimeSource& time, std::string_view cmdStr,
                                           std::chrono::milliseconds timeout) {
  int jobId = NewJobId(time);
  SpawnOptions options;
  options.argv = {"sh", "-c", std::string(cmdStr)};
  options.capture_stdout = true;
  absl::StatusOr<Child> child = StartChild(options);
  absl::Status error = child.status();
  if (child.ok()) {
    CmdRunResult run = CmdRunWithTimeout(*child, timeout, jobId);
    if (run.timed_out) {
      ERRORF("[sys][getCmdOutBytes] exec cmd:%s timeout, killed", cmdStr);
      return absl::DeadlineExceededError("[sys][getCmdOutBytes] exec cmd timeout, killed.");
    }
    error = run.error;
  }
  if (!error.ok()) {
    ERRORF("[sys][getCmdOutBytes] exec cmd:%s failed, error:%s", cmdStr, error.message());
    return absl::UnknownError("[sys][getCmdOutBytes] exec cmd failed, error.");
  }
  return std::move(child->output());
}

}  // namespace agent::collect
