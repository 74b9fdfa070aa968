// Cost of the host collectors on this machine, each beside its floor: reading the same files (and
// asking statfs of the same mounts) without parsing anything.
//
// BM_CollectionRound is one round of every group built so far (CPU, memory, load, open files,
// interfaces, disk I/O, disk space) together with the readings their histories take; the readings
// are stamped a second apart, as the updaters' periods make them, so that the rate collectors do
// their whole work. BM_HistoryLoop is one pass of the one-second loop (CPU and disk I/O). CPU time
// is the process's, so the statfs helper thread counts. The ratios are printed at the end, of the
// medians when the benchmarks are repeated (--benchmark_repetitions=5).
#include <benchmark/benchmark.h>
#include <sys/statfs.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "core/config.h"
#include "host/cpu.h"
#include "host/df.h"
#include "host/diskio.h"
#include "host/gauges.h"
#include "host/memory.h"
#include "host/net.h"
#include "util/read_file.h"
#include "util/time_source.h"

namespace agent::host {
namespace {

// What the example configuration selects on this machine: vda, and / on /dev/vda.
core::ConfigSource BenchConfig() {
  auto config = std::make_shared<core::GlobalConfig>();
  core::CollectorConfig& collector = config->Collector.mutate();
  collector.DiskStats.mutate().DeviceName.mutate().WhiteList =
      std::vector<std::string>{"^sd[a-z]+$", "^vd[a-z]+$", "^nvme[0-9]+n[0-9]+$"};
  collector.FileSys.mutate().MountDevice.mutate().WhiteList = std::vector<std::string>{"^/dev/"};
  return [config] { return config; };
}

const std::vector<std::string> kAllInterfaces;

// The histories and collectors of one round, fed readings a second apart.
class Round {
 public:
  Round() {
    cpu_.UpdateCpuStat().IgnoreError();
    // Every CPU line must move between the two first samples, or its percentages are 0/0.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    UpdateHistories();
  }

  void UpdateHistories() {
    ++second_;
    cpu_.UpdateCpuStat().IgnoreError();
    std::vector<DiskStats> disks = disks_.ListDiskStats().value();
    for (DiskStats& d : disks) {
      d.TS += second_;
      d.Monotonic += second_;
    }
    disks_.Add(std::move(disks));
    std::vector<NetIf> ifaces = NetIfs(util::SystemTime(), kAllInterfaces).value();
    for (NetIf& i : ifaces) i.Monotonic += second_;
    ifaces_.Add(std::move(ifaces));
  }

  size_t Collect() {
    size_t records = 0;
    for (const collect::CollectorResult& result :
         {cpu_.CpuMetrics(), memory_.MemMetrics(), memory_.LoadAvgMetrics(), memory_.OpenFileNum(),
          ifaces_.NetMetrics(), disks_.IOStatsMetrics(), space_.DfMetrics()}) {
      records += result ? result->size() : 0;
    }
    return records;
  }

  DiskStatsHistory& disks() { return disks_; }
  CpuStatHistory& cpu() { return cpu_; }

 private:
  std::chrono::seconds second_{0};
  util::Registry registry_;
  const HostGauges gauges_;
  CpuStatHistory cpu_{gauges_};
  MemoryAndLoad memory_{gauges_, registry_, "/proc", "/etc/security/limits.conf"};
  IfaceStatsHistory ifaces_{BenchConfig(), util::SystemTime(), gauges_};
  DiskStatsHistory disks_{BenchConfig(), util::SystemTime(), gauges_};
  DiskSpace space_{BenchConfig(), gauges_};
};

void BM_CollectionRound(benchmark::State& state) {
  Round round;
  size_t records = 0;
  for (auto _ : state) {
    round.UpdateHistories();
    records = round.Collect();
  }
  state.counters["records"] = static_cast<double>(records);
}
BENCHMARK(BM_CollectionRound)->MeasureProcessCPUTime();

// The files a round reads, read whole, and the statfs of the mount it reports.
void BM_CollectionRoundFloor(benchmark::State& state) {
  std::vector<std::string> files = {
      "/proc/stat",    "/proc/diskstats",      "/proc/net/dev",         "/proc/meminfo",
      "/proc/loadavg", "/proc/sys/fs/file-nr", "/proc/sys/fs/file-max", "/etc/security/limits.conf",
      "/proc/mounts"};
  const std::vector<NetIf> ifaces = NetIfs(util::SystemTime(), kAllInterfaces).value();
  for (const NetIf& i : ifaces) files.push_back("/sys/class/net/" + i.Iface + "/speed");
  for (auto _ : state) {
    for (const std::string& file : files) benchmark::DoNotOptimize(util::ReadFile(file));
    struct statfs st {};
    benchmark::DoNotOptimize(::statfs("/", &st));
  }
}
BENCHMARK(BM_CollectionRoundFloor)->MeasureProcessCPUTime();

// What the history task pays every second.
void BM_HistoryLoop(benchmark::State& state) {
  Round round;
  std::chrono::seconds second{0};
  for (auto _ : state) {
    round.cpu().UpdateCpuStat().IgnoreError();
    std::vector<DiskStats> disks = round.disks().ListDiskStats().value();
    second += std::chrono::seconds(1);
    for (DiskStats& d : disks) d.TS += second;  // a new second, as at 1 Hz
    round.disks().Add(std::move(disks));
  }
}
BENCHMARK(BM_HistoryLoop)->MeasureProcessCPUTime();

void BM_HistoryLoopFloor(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(util::ReadFile("/proc/stat"));
    benchmark::DoNotOptimize(util::ReadFile("/proc/diskstats"));
  }
}
BENCHMARK(BM_HistoryLoopFloor)->MeasureProcessCPUTime();

}  // namespace
}  // namespace agent::host

int main(int argc, char** argv) {
  agent::bench::RatioReporter reporter({{"BM_CollectionRound", "BM_CollectionRoundFloor"},
                                        {"BM_HistoryLoop", "BM_HistoryLoopFloor"}},
                                       agent::bench::RatioReporter::CpuTime, "ns CPU");
  return agent::bench::RunBenchmarks(argc, argv, {}, &reporter);
}
