#include "host/top.h"

#include <unistd.h>

#include <utility>

#include "absl/strings/str_format.h"
#include "absl/strings/str_replace.h"
#include "collect/command.h"
#include "collect/metric_value.h"
#include "core/logger.h"
#include "host/text_fields.h"
#include "util/go_parse.h"

namespace agent::host {
namespace {

constexpr std::string_view kGauge = "gauge";
constexpr std::string_view kHeader = "PID USER";
constexpr size_t kLinesRead = 20;
constexpr size_t kTaken = 5;
constexpr size_t kFields = 12;
// More than the first 20 lines of any process table; a viewer that prints past it is killed.
constexpr size_t kOutputLimit = 16 << 20;

// The agent's environment with LC_ALL=C.
std::vector<std::string> CLocaleEnvironment() {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!std::string_view(*entry).starts_with("LC_ALL=")) env.emplace_back(*entry);
  }
  env.emplace_back("LC_ALL=C");
  return env;
}

// One numeric field, with the parse-failure line when it is not a number.
template <typename T>
std::optional<T> Number(absl::StatusOr<T> value, std::string_view step) {
  if (!value.ok()) {
    ERROR(absl::StrFormat("[sys][top] %s failed:", step), std::string(value.status().message()));
    return std::nullopt;
  }
  return *value;
}

}  // namespace

std::string postProcessName(std::string_view name, uint32_t pid, const ProcReader& reader) {
  if (!name.ends_with('+')) return std::string(name);
  absl::StatusOr<std::string> full = reader.StatusName(static_cast<pid_t>(pid));
  if (!full.ok()) return std::string(name);
  std::string text = absl::StrReplaceAll(*full, {{"\n", ""}});
  return text.empty() ? std::string(name) : text;
}

std::vector<TopUsage> ParseTop(std::string_view output, const ProcReader& reader) {
  std::vector<TopUsage> usages;
  std::vector<std::string_view> fields;
  std::string_view line;
  bool header = false;
  size_t taken = 0;
  for (size_t read = 0; read < kLinesRead && taken < kTaken && NextLine(output, line); ++read) {
    if (!header) {
      header = line.find(kHeader) != std::string_view::npos;
      continue;
    }
    SplitFields(line, fields);
    if (fields.size() < kFields || fields[11] == "top") continue;
    ++taken;
    // The id is checked before anything uses it.
    const std::optional<uint64_t> pid = Number(util::ParseUint(fields[0]), "ParseUint");
    if (!pid) continue;
    const absl::StatusOr<int64_t> open = reader.OpenFiles(static_cast<pid_t>(*pid));
    const std::optional<double> cpu = Number(util::ParseFloat(fields[8]), "ParseFloat");
    if (!cpu) continue;
    const std::optional<double> mem = Number(util::ParseFloat(fields[9]), "ParseFloat");
    if (!mem) continue;
    const auto id = static_cast<uint32_t>(*pid);
    usages.push_back({.Pid = id,
                      .Process = postProcessName(fields[11], id, reader),
                      .User = std::string(fields[1]),
                      .Cpu = *cpu,
                      .Mem = *mem,
                      .File = open.ok() ? static_cast<double>(*open + 2) : 0});
  }
  return usages;
}

absl::StatusOr<std::vector<TopUsage>> TopProcesses::Top() const {
  const std::string command = absl::StrFormat("%s -bn1", options_.program);
  util::SpawnOptions spawn;
  spawn.argv = {options_.program, "-bn1"};
  spawn.env = CLocaleEnvironment();
  spawn.capture_stdout = true;
  spawn.stdout_limit = kOutputLimit;
  absl::StatusOr<util::Child> child = util::StartChild(spawn);
  if (!child.ok()) {
    ERRORF("[sys][Top] exec cmd:%s failed, error:%s", command, child.status().message());
    return child.status();
  }
  const util::CmdRunResult run =
      collect::CmdRunWithTimeout(*child, options_.timeout, collect::NewJobId(time_));
  if (run.timed_out) {
    ERRORF("[sys][Top] exec cmd:%s timeout, killed", command);
  } else if (!run.error.ok()) {
    ERRORF("[sys][Top] exec cmd:%s failed, error:%s", command, run.error.message());
    return run.error;
  }
  return ParseTop(child->output(), options_.reader);
}

collect::CollectorResult TopProcesses::Metrics() const {
  absl::StatusOr<std::vector<TopUsage>> usages = Top();
  if (!usages.ok()) {
    ERROR("[funcs][Top] get top5 info failed:", std::string(usages.status().message()));
    return std::nullopt;
  }
  if (usages->empty()) return std::nullopt;
  std::vector<collect::MetricValue> records;
  for (const TopUsage& usage : *usages) {
    const std::string tag =
        absl::StrFormat("pid=%d,process=%s,user=%s", usage.Pid, usage.Process, usage.User);
    for (const auto& [metric, value] : {std::pair{"sys.host.topprocess.cpu.usage", usage.Cpu},
                                        std::pair{"sys.host.topprocess.memory.usage", usage.Mem},
                                        std::pair{"sys.host.topprocess.open.file", usage.File}}) {
      records.push_back(collect::NewMetricValue(metric, value, kGauge, {std::string_view(tag)}));
    }
  }
  return records;
}

}  // namespace agent::host
