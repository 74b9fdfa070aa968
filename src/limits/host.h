// What the resource limits act on: the mount table that names the control-group hierarchies, the
// agent's place in them, the agent's process and its threads, the call that sets a thread's
// priority, and the pauses between the steps. SystemHost is the real host; tests build a Host
// around a fixture folder so that they never touch this machine's control groups or priorities.
//
// A Host is a value; its functions may be called from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

#include "absl/status/status.h"

namespace agent::limits {

struct Host {
  std::string mounts_file = "/proc/self/mounts";
  // The agent's groups, of which the unified hierarchy's ("0::<path>") is the one used.
  std::string cgroup_file = "/proc/self/cgroup";
  // Put before every mount point the mounts file lists: empty on the real host.
  std::string cgroup_root;
  // Where the threads and the resident memory of `pid` are read.
  std::string proc_root = "/proc";
  pid_t pid = 0;
  // Sets the nice value of one thread; an error whose code is kNotFound means the thread has
  // ended. Null leaves every priority as it is.
  std::function<absl::Status(pid_t tid, int nice)> set_priority;
  // Waits before a step; false when the wait was cut short, which skips the step.
  std::function<bool(std::chrono::seconds)> pause;
};

// The environment variable that makes SystemHost a stand-in: the mounts table and the agent's
// groups are read from <dir>/proc/self/mounts and <dir>/proc/self/cgroup, the mount points it
// lists are taken below <dir>, and priorities are left alone. The tests set it so that every agent
// they start stays off the real hierarchy.
inline constexpr char kLimitsRootVariable[] = "AGENT_LIMITS_ROOT";

// This process on this host (or below AGENT_LIMITS_ROOT), waiting with `pause`.
Host SystemHost(std::function<bool(std::chrono::seconds)> pause);

}  // namespace agent::limits
