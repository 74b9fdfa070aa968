// The agent's own control groups (version 1): a CPU group with a CFS bandwidth quota and a memory
// group with a hard limit, both named talvor3_agent, which the agent joins at start-up. Start-up
// decides the switches early (SetCGroupSwitch) and, once collection runs, removes the groups an
// earlier run left (DeleteCGroupsMountPoint) and builds and joins new ones (StartCGroup). Nothing
// runs afterwards: the agent stays in its groups until it ends.
//
// A group is only ever made inside a mount of type "cgroup" whose options name its controller,
// and control files are opened without creating them: where the hierarchy is not what it seems
// (a plain folder, a tmpfs, the unified hierarchy), a step fails and says so instead of writing
// ordinary files that limit nothing.
//
// Every failure is logged and skipped; none stops the agent. Not meant to run twice at once.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "core/config.h"
#include "limits/host.h"

namespace agent::limits {

// The name of the agent's group in each hierarchy.
inline constexpr std::string_view kGroupName = "talvor3_agent";
// CFS period: 100 ms.
inline constexpr int64_t kCpuPeriodUs = 100000;
// Hosts with more memory than this (kB, 127 GiB) get a 1-GiB limit whatever the setting says.
inline constexpr uint64_t kLargeHostMemKb = 133'169'152;
inline constexpr int64_t kLargeHostLimitBytes = int64_t{1} << 30;

// Which groups start-up will use.
struct CGroupSwitch {
  bool cpu = false;            // CGroupCpuSwitch
  bool memory = false;         // CGroupMemSwitch
  std::string ReleaseVersion;  // the kernel release; empty when uname failed
};

// The switches from limit.cpu_disable and limit.memory_disable, both off on a 2.6 kernel.
// `release` is the kernel release (util::KernelRelease()), empty when uname failed. Writes
// "cgroup is on" or "cgroup is off" with the release to the diagnostic log.
CGroupSwitch SetCGroupSwitch(const core::GlobalConfig& config, std::string_view release);

// The agent's group folder in each hierarchy (CGroupDirCpu, CGroupDirMem), below host.cgroup_root.
// A controller that no cgroup mount names has an empty folder.
struct CGroupDirs {
  std::string cpu;
  std::string memory;
};

// The groups from the first mount of type "cgroup" that names each controller in its options;
// "cgroup is not mount" when the mounts file has no mount of that type (as on a host with only
// the unified hierarchy).
absl::StatusOr<CGroupDirs> findCGroupsMountPoint(const Host& host);

// The CPU quota per period (us) for limit.cpu: one thousandth of the period per percent.
int64_t CpuQuotaUs(const core::GlobalConfig& config);
// The memory limit (bytes) for limit.memory on a host with `memTotal` kB (0: unknown).
int64_t MemoryLimitBytes(const core::GlobalConfig& config, uint64_t memTotal);

// After a pause, removes the agent's groups left from an earlier run. A group that still holds
// processes stays (logged); StartCGroup then joins it.
void DeleteCGroupsMountPoint(const Host& host);

// After a pause: the agent's priority (always), then the switched-on groups with their limits,
// and the agent joins them. `memTotal` is the host's memory in kB, 0 when unknown. A memory limit
// below twice the agent's resident memory is not applied (the kernel would kill the agent as soon
// as it joined): the memory group is then skipped with a WARN line.
void StartCGroup(const Host& host, const CGroupSwitch& switches, const core::GlobalConfig& config,
                 uint64_t memTotal);

// Creates the group `dir` (its parent must exist) and writes the period, then the quota; the
// quota is not written when the period could not be.
void LimitCpu(const std::string& dir, int64_t period, int64_t quota);
// Creates the group `dir` (its parent must exist) and writes the limit.
void LimitMem(const std::string& dir, int64_t bytes);
// Moves process `pid` into each group of `groups` that is not empty, CPU first; a failure ends
// it, so the memory group is not joined when the CPU group could not be.
void AddTask(pid_t pid, const CGroupDirs& groups);

}  // namespace agent::limits
