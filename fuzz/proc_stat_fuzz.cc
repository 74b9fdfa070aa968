// /proc/stat as the CPU sampler reads it. Besides crashes, a run stops when a line's total is
// less than a counter it includes, or a CPU line is named by something the text does not hold.
#include <cstddef>
#include <cstdint>

#include "fuzz_util.h"
#include "host/cpu.h"
#include "host/gauges.h"

using agent::fuzz::Occurs;
using agent::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = agent::fuzz::AsText(data, size);
  const agent::host::ProcStat stat = agent::host::ParseProcStat(text);
  for (const auto& [name, usage] : stat.Cpus) {
    Require(name.starts_with("cpu") && Occurs(name, text));
    for (const uint64_t counted : {usage.User, usage.Nice, usage.System, usage.Idle, usage.Iowait,
                                   usage.Irq, usage.SoftIrq, usage.Steal}) {
      Require(usage.Total >= counted);
    }
  }
  // A sample always makes a history, and the percentages of two equal samples are no numbers.
  // One set of gauges for every run: making the families costs more than the run.
  static const agent::host::HostGauges gauges;
  agent::host::CpuStatHistory history(gauges, "/nonexistent");
  history.Add(stat);
  history.Add(stat);
  Require(history.CpuPrepared());
  for (const auto& [name, usage] : stat.Cpus) {
    const double percent = history.cpuUsage(name);
    Require(percent != percent || (percent >= 0 && percent <= 100));
  }
  return 0;
}
