#include "limits/host.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "absl/strings/str_format.h"

namespace agent::limits {

Host SystemHost(std::function<bool(std::chrono::seconds)> pause) {
  Host host;
  host.pid = getpid();
  host.pause = std::move(pause);
  if (const char* root = std::getenv(kLimitsRootVariable); root != nullptr && *root != '\0') {
    host.cgroup_root = root;
    host.mounts_file = host.cgroup_root + "/proc/self/mounts";
    host.cgroup_file = host.cgroup_root + "/proc/self/cgroup";
    return host;
  }
  // On Linux the nice value belongs to a thread; PRIO_PROCESS with a thread id sets that thread.
  host.set_priority = [](pid_t tid, int nice) {
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) == 0) return absl::OkStatus();
    return absl::ErrnoToStatus(errno, absl::StrFormat("setpriority thread %d", tid));
  };
  return host;
}

}  // namespace agent::limits
