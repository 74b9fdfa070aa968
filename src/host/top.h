// The five busiest processes as the system's process viewer shows them: one run of "top -bn1"
// (its output defines the values, so it stays a child process), with each process's open
// descriptors and, for a name the viewer cut short, its full name read from the proc root.
//
// A TopProcesses holds only its options and the time source its job numbers are drawn from (which
// must outlive it); its calls may run on any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "collect/scheduler.h"
#include "host/proc_reader.h"
#include "util/time_source.h"

namespace agent::host {

struct TopUsage {
  uint32_t Pid = 0;
  std::string Process;
  std::string User;
  double Cpu = 0;
  double Mem = 0;
  // Open descriptors + 2: what "ls -f /proc/<pid>/fd/ | wc -l" counts ("." and ".." included);
  // 0 when the folder cannot be read.
  double File = 0;
  friend bool operator==(const TopUsage&, const TopUsage&) = default;
};

// The full name of a process whose name the viewer cut short (it ends with "+"): the "Name:"
// field of its status file, when there is one. Other names are returned as they are.
std::string postProcessName(std::string_view name, uint32_t pid, const ProcReader& reader);

// At most five processes from the first 20 lines of the viewer's batch output: the lines after
// the "PID USER" header with 12 fields at least, the viewer's own line ("top") left out. A line
// counts as taken once it passes those checks, also when its numbers do not parse (ERROR line,
// line dropped).
std::vector<TopUsage> ParseTop(std::string_view output, const ProcReader& reader);

struct TopOptions {
  ProcReader reader;
  // Looked up on PATH.
  std::string program = "top";
  std::chrono::milliseconds timeout = std::chrono::seconds(5);
};

class TopProcesses {
 public:
  explicit TopProcesses(util::TimeSource& time, TopOptions options = {})
      : time_(time), options_(std::move(options)) {}

  // Runs the viewer once with LC_ALL=C (a decimal point whatever the host's locale) and parses
  // what it printed, also after a time-out (its group killed). A failed run is an error.
  absl::StatusOr<std::vector<TopUsage>> Top() const;
  // "sys.host.topprocess.cpu.usage", ".memory.usage" and ".open.file" per process, tagged
  // "pid=%d,process=%s,user=%s". No list on failure or when no process was found.
  collect::CollectorResult Metrics() const;

 private:
  util::TimeSource& time_;
  const TopOptions options_;
};

}  // namespace agent::host
