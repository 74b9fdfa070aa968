#include "limits/priority.h"

#include <charconv>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_format.h"
#include "core/logger.h"

namespace agent::limits {
namespace {

absl::StatusOr<std::vector<pid_t>> ListThreads(const Host& host) {
  const std::string dir = absl::StrFormat("%s/%d/task", host.proc_root, host.pid);
  std::error_code ec;
  std::vector<pid_t> tids;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    pid_t tid = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), tid);
    if (error == std::errc() && end == name.data() + name.size()) tids.push_back(tid);
  }
  if (ec) return absl::UnknownError(absl::StrFormat("read %s: %s", dir, ec.message()));
  return tids;
}

}  // namespace

void SetPriority(const Host& host, int nice) {
  if (!host.set_priority) {
    INFO("[cgroup][SetPriority] nice left unchanged: the limits act on a stand-in root");
    return;
  }
  std::set<pid_t> done;
  bool failed = false;
  // A thread that was not yet set may start another one meanwhile: list again until a pass finds
  // no thread it has not seen.
  for (bool fresh = true; fresh;) {
    fresh = false;
    absl::StatusOr<std::vector<pid_t>> tids = ListThreads(host);
    if (!tids.ok()) {
      ERRORF("[cgroup][SetPriority] set nice error:%s\n", tids.status().message());
      return;
    }
    for (const pid_t tid : *tids) {
      if (!done.insert(tid).second) continue;
      fresh = true;
      const absl::Status status = host.set_priority(tid, nice);
      if (status.ok() || absl::IsNotFound(status)) continue;
      failed = true;
      ERRORF("[cgroup][SetPriority] set nice error:%s\n", status.message());
    }
  }
  if (!failed) INFOF("[cgroup][SetPriority] succeed to set nice: %d\n", nice);
}

}  // namespace agent::limits
