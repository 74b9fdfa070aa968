#include "limits/control_groups.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "core/console.h"
#include "core/diag_log.h"
#include "core/logger.h"
#include "limits/priority.h"
#include "util/process_metrics.h"
#include "util/sys/file_helpers.h"

namespace agent::limits {
namespace {

constexpr auto kStepPause = std::chrono::seconds(2);

// Control files exist in every group the kernel made; one that is missing means the folder is no
// group, and creating it would only make an ordinary file.
absl::Status WriteControlFile(const std::string& path, std::string_view text) {
  util::UniqueFd fd(open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  if (!fd.valid()) return absl::ErrnoToStatus(errno, "open " + path);
  if (absl::Status written = util::WriteAll(fd.get(), text); !written.ok()) {
    return absl::Status(written.code(), absl::StrFormat("%s: %s", path, written.message()));
  }
  return absl::OkStatus();
}

// Only the leaf is made: its parent is the controller's mount, which must already be there.
absl::Status MakeGroup(const std::string& dir) {
  if (mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST) return absl::OkStatus();
  return absl::ErrnoToStatus(errno, "mkdir " + dir);
}

// A group that is not there needs nothing; one that still holds processes cannot go (logged).
// Only a folder is ever removed: a group is one.
void removeFile(const std::string& path) {
  if (path.empty() || !util::IsExist(path)) return;
  if (rmdir(path.c_str()) != 0) {
    const absl::Status error = absl::ErrnoToStatus(errno, "remove " + path);
    ERRORF("[cgroup][removeFile]  remove file err: %s\n", error.message());
    core::PrintLine(absl::StrFormat("[cgroup] remove file err: %s", error.message()));
    return;
  }
  core::DiagLog(absl::StrFormat("[cgroup][removeFile] remove file: %s\n", path));
}

std::optional<uint64_t> ResidentBytes(const Host& host) {
  return util::ReadProcessStats(host.proc_root, std::to_string(host.pid)).resident_memory_bytes;
}

}  // namespace

CGroupSwitch SetCGroupSwitch(const core::GlobalConfig& config, std::string_view release) {
  CGroupSwitch switches;
  switches.cpu = !config.Limit->CpuDisable;
  switches.memory = !config.Limit->MemoryDisable;
  if (release.empty()) {
    ERROR("[cgroup][SetCGroupSwitch] Get uname info error: uname gave no release");
    return switches;
  }
  switches.ReleaseVersion = release;
  if (switches.ReleaseVersion.starts_with("2.6")) {
    switches.cpu = switches.memory = false;
    core::DiagLog(absl::StrFormat("[cgroup][SetCGroupSwitch] cgroup is off, release version: %s\n",
                                  switches.ReleaseVersion));
  } else {
    // "on" even when the configuration disabled both groups: the kernel could have them.
    core::DiagLog(absl::StrFormat("[cgroup][SetCGroupSwitch] cgroup is on, release version: %s\n",
                                  switches.ReleaseVersion));
  }
  return switches;
}

absl::StatusOr<CGroupDirs> findCGroupsMountPoint(const Host& host) {
  absl::StatusOr<util::LineReader> reader = util::LineReader::Open(host.mounts_file);
  if (!reader.ok()) {
    ERRORF("[cgroup][findCGroupsMountPoint] read %s failed:%s", host.mounts_file,
           reader.status().message());
    return reader.status();
  }
  bool mounted = false;
  CGroupDirs dirs;
  for (;;) {
    absl::StatusOr<std::string> line = reader->ReadLine();
    if (!line.ok()) {
      if (util::IsEndOfInput(line.status())) break;
      ERRORF("[cgroup][findCGroupsMountPoint] readline %s failed:%s", host.mounts_file,
             line.status().message());
      return line.status();
    }
    // device, mount point, type, options, ...
    const std::vector<std::string> fields = absl::StrSplit(*line, ' ');
    if (fields.size() < 4 || fields[2] != "cgroup") continue;
    mounted = true;
    const std::vector<std::string> options = absl::StrSplit(fields[3], ',');
    for (const std::string& option : options) {
      std::string* dir = option == "cpu" ? &dirs.cpu : option == "memory" ? &dirs.memory : nullptr;
      if (dir != nullptr && dir->empty()) {
        *dir = absl::StrFormat("%s%s/%s", host.cgroup_root, fields[1], kGroupName);
      }
    }
  }
  if (!mounted) return absl::NotFoundError("cgroup is not mount");
  return dirs;
}

int64_t CpuQuotaUs(const core::GlobalConfig& config) {
  return core::LimitCpuPercent(config) * kCpuPeriodUs / 100;
}

int64_t MemoryLimitBytes(const core::GlobalConfig& config, uint64_t memTotal) {
  if (memTotal > kLargeHostMemKb) return kLargeHostLimitBytes;
  return core::LimitMemoryMiB(config) << 20;
}

void DeleteCGroupsMountPoint(const Host& host) {
  if (!host.pause(kStepPause)) return;
  absl::StatusOr<CGroupDirs> dirs = findCGroupsMountPoint(host);
  if (!dirs.ok()) {
    ERRORF("[cgroup][deleteCGroupsMountPoint] start cgroup failed,%s", dirs.status().message());
    return;
  }
  removeFile(dirs->cpu);
  removeFile(dirs->memory);
}

void LimitCpu(const std::string& dir, int64_t period, int64_t quota) {
  if (absl::Status made = MakeGroup(dir); !made.ok()) {
    ERRORF("[cgroup][LimitCpu] mkdir %s failed,%s", dir, made.message());
    return;
  }
  if (absl::Status written = WriteControlFile(dir + "/cpu.cfs_period_us", absl::StrCat(period));
      !written.ok()) {
    ERRORF("[cgroup][LimitCpu] failed to set cgroups cpu.cfs_period_us,%s", written.message());
    return;
  }
  if (absl::Status written = WriteControlFile(dir + "/cpu.cfs_quota_us", absl::StrCat(quota));
      !written.ok()) {
    ERRORF("[cgroup][LimitCpu] failed to set cgroups cpu.cfs_quota_us,%s", written.message());
  }
}

void LimitMem(const std::string& dir, int64_t bytes) {
  if (absl::Status made = MakeGroup(dir); !made.ok()) {
    ERRORF("[cgroup][LimitMem] mkdir %s failed,%s", dir, made.message());
    return;
  }
  if (absl::Status written = WriteControlFile(dir + "/memory.limit_in_bytes", absl::StrCat(bytes));
      !written.ok()) {
    ERRORF("[cgroup][LimitMem] failed to set cgroups memory.limit_in_bytes,%s", written.message());
  }
}

void AddTask(pid_t pid, const CGroupDirs& groups) {
  core::PrintLine(absl::StrFormat("add pid %d", pid));
  if (!groups.cpu.empty()) {
    if (absl::Status added = WriteControlFile(groups.cpu + "/cgroup.procs", absl::StrCat(pid));
        !added.ok()) {
      ERRORF("[cgroup][AddTask] failed to add cpu tasks,%s", added.message());
      return;
    }
  }
  if (!groups.memory.empty()) {
    if (absl::Status added = WriteControlFile(groups.memory + "/cgroup.procs", absl::StrCat(pid));
        !added.ok()) {
      ERRORF("[cgroup][AddTask] failed to add memory tasks,%s", added.message());
    }
  }
}

void StartCGroup(const Host& host, const CGroupSwitch& switches, const core::GlobalConfig& config,
                 uint64_t memTotal) {
  if (!host.pause(kStepPause)) return;
  SetPriority(host, kAgentNice);
  if (!switches.cpu && !switches.memory) return;
  absl::StatusOr<CGroupDirs> dirs = findCGroupsMountPoint(host);
  if (!dirs.ok()) {
    ERRORF("[cgroup][StartCGroup] start cgroup failed,%s", dirs.status().message());
    return;
  }
  // The groups the agent will join.
  CGroupDirs joined;
  if (switches.cpu) {
    if (dirs->cpu.empty()) {
      ERROR("[cgroup][StartCGroup] start cgroup failed,no cgroup mount has the cpu controller");
    } else {
      LimitCpu(dirs->cpu, kCpuPeriodUs, CpuQuotaUs(config));
      joined.cpu = dirs->cpu;
    }
  }
  if (switches.memory) {
    const int64_t limit = MemoryLimitBytes(config, memTotal);
    if (memTotal > kLargeHostMemKb) {
      INFOF("[cgroup][StartCGroup] Memory > 127GB, %d, set cgroup limit memory as 1GB\n", memTotal);
    } else if (memTotal != 0) {
      INFOF("[cgroup][StartCGroup] Memory <= 127GB, %d, set cgroup limit memory as %d\n", memTotal,
            limit);
    }
    const std::optional<uint64_t> resident = ResidentBytes(host);
    if (!resident) {
      WARN("[cgroup][StartCGroup] memory group skipped: the agent's resident memory is unknown");
    } else if (static_cast<uint64_t>(limit) < 2 * *resident) {
      WARNF(
          "[cgroup][StartCGroup] memory group skipped: the limit %d is below twice the agent's "
          "resident memory (%d bytes)",
          limit, *resident);
    } else if (dirs->memory.empty()) {
      ERROR("[cgroup][StartCGroup] start cgroup failed,no cgroup mount has the memory controller");
    } else {
      LimitMem(dirs->memory, limit);
      joined.memory = dirs->memory;
    }
  }
  AddTask(host.pid, joined);
}

}  // namespace agent::limits
