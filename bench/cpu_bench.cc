// Cost of the CPU statistics: the updater's read and parse of /proc/stat (every second) and the
// collector's round (ten percentages, records and gauges per line), for a 64-CPU host taken from
// a fixture, against the bare cost of reading this machine's /proc/stat.
#include <benchmark/benchmark.h>

#include <string>
#include <thread>

#include "host/cpu.h"
#include "host/gauges.h"
#include "util/read_file.h"

namespace agent::host {
namespace {

const std::string& Fixture64() {
  static const std::string text = *util::ReadFile(AGENT_FIXTURES "/proc-64cpu/stat");
  return text;
}

// The fixture with every line `k` user and 2k idle ticks on, so that each sample moves.
ProcStat Advanced(ProcStat sample, uint64_t k) {
  for (auto& [name, usage] : sample.Cpus) {
    usage.User += k;
    usage.Idle += 2 * k;
    usage.Total += 3 * k;
  }
  return sample;
}

void BM_ReadProcStat(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(util::ReadFile("/proc/stat"));
  state.counters["cpus"] = std::thread::hardware_concurrency();
}
BENCHMARK(BM_ReadProcStat);

// What the updater pays every second on this machine: read, parse, shift.
void BM_UpdateCpuStatThisHost(benchmark::State& state) {
  const HostGauges gauges;
  CpuStatHistory history(gauges);
  for (auto _ : state) benchmark::DoNotOptimize(history.UpdateCpuStat());
}
BENCHMARK(BM_UpdateCpuStatThisHost);

void BM_ParseProcStat64(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ParseProcStat(Fixture64()));
}
BENCHMARK(BM_ParseProcStat64);

// The collector alone: 65 lines of ten values, 654 records, 654 gauge sets.
void BM_CpuMetrics64(benchmark::State& state) {
  const ProcStat first = ParseProcStat(Fixture64());
  const HostGauges gauges;
  CpuStatHistory history(gauges);
  history.Add(first);
  history.Add(Advanced(first, 1));
  for (auto _ : state) benchmark::DoNotOptimize(history.CpuMetrics());
}
BENCHMARK(BM_CpuMetrics64);

// One whole round: parse a sample, shift it in, collect. The counter shift costs 65 additions.
void BM_CollectionRound64(benchmark::State& state) {
  const HostGauges gauges;
  CpuStatHistory history(gauges);
  history.Add(ParseProcStat(Fixture64()));
  uint64_t k = 0;
  for (auto _ : state) {
    history.Add(Advanced(ParseProcStat(Fixture64()), ++k));
    benchmark::DoNotOptimize(history.CpuMetrics());
  }
}
BENCHMARK(BM_CollectionRound64);

}  // namespace
}  // namespace agent::host

BENCHMARK_MAIN();
