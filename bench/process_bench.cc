// One process round (ProcessMetricsSafe with 20 watched entries, ProcessStatus, ProcessPercent)
// over this host's real process table, and the same with 1,000 more sleeping processes, each
// beside its floor: reading the files the round reads (the table, every command line, stat and
// task folder, and stat, statm and fd folder of the matched processes) without parsing anything.
//
// Ten entries match one process each (five copies of sleep under names of their own, five shells
// by an argument), ten match nothing. The ratios are printed at the end, of the medians when the
// benchmarks are repeated (--benchmark_repetitions=5).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_format.h"
#include "bench_support.h"
#include "collect/watch_lists.h"
#include "host/proc_reader.h"
#include "host/process.h"
#include "util/read_file.h"
#include "util/sys/child_process.h"
#include "util/time_source.h"

namespace agent::host {
namespace {

constexpr int kMatched = 5;  // of each type

talvor3::MonitorProcess Entry(const std::string& name, int32_t type) {
  talvor3::MonitorProcess entry;
  entry.set_processname(name);
  entry.set_processtype(type);
  return entry;
}

// The watched children, `extra` plain sleepers, and the 20 entries.
class Table {
 public:
  explicit Table(int64_t extra) {
    for (int i = 0; i < kMatched; ++i) {
      const std::string name = absl::StrFormat("zzbench%d", i);
      std::filesystem::copy_file("/bin/sleep", dir_.path() / name);
      Start({(dir_.path() / name).string(), "600"});
      Start({"sh", "-c", "sleep 600; :", "zzbench", absl::StrFormat("--zzbench-arg-%d", i)});
      entries_.push_back(Entry(name, 1));
      entries_.push_back(Entry(absl::StrFormat("--zzbench-arg-%d", i), 2));
    }
    for (int i = 0; i < 2 * kMatched; ++i) {
      entries_.push_back(Entry(absl::StrFormat("zznothing%d", i), 1 + i % 2));
    }
    for (int64_t i = 0; i < extra; ++i) Start({"sleep", "600"});
  }

  const std::vector<talvor3::MonitorProcess>& entries() const { return entries_; }
  // The watched children: the processes whose readings a round takes.
  std::vector<pid_t> watched() const {
    std::vector<pid_t> pids;
    for (size_t i = 0; i < 2 * kMatched; ++i) pids.push_back(children_[i].pid());
    return pids;
  }

 private:
  void Start(std::vector<std::string> argv) {
    util::SpawnOptions options;
    options.argv = std::move(argv);
    children_.push_back(util::StartChild(options).value());
  }

  util::TempDir dir_;
  std::vector<util::Child> children_;  // killed with their groups at the end
  std::vector<talvor3::MonitorProcess> entries_;
};

void BM_ProcessRound(benchmark::State& state) {
  const Table table(state.range(0));
  collect::WatchListHolder lists;
  lists.Replace({table.entries(), {}});
  ProcessCpuMap cpu;
  util::GaugeVec alive({"sys", "host", "process_alive", ""}, {"process", "pid"});
  ProcessMonitor monitor(lists, cpu, alive, util::SystemTime(), ProcReader("/proc"));
  size_t records = 0;
  for (auto _ : state) {
    records = monitor.ProcessMetricsSafe()->size() + monitor.ProcessStatus()->size() +
              monitor.ProcessPercent()->size();
  }
  state.counters["records"] = static_cast<double>(records);
}
BENCHMARK(BM_ProcessRound)
    ->Arg(0)
    ->Arg(1000)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);

int64_t CountEntries(const std::string& path) {
  const std::unique_ptr<DIR, DirCloser> dir(opendir(path.c_str()));
  int64_t n = 0;
  while (dir != nullptr && readdir(dir.get()) != nullptr) ++n;
  return n;
}

void BM_ProcessRoundFloor(benchmark::State& state) {
  const Table table(state.range(0));
  const std::vector<pid_t> watched = table.watched();
  const ProcReader reader("/proc");
  for (auto _ : state) {
    const std::vector<pid_t> pids = reader.Pids().value_or(std::vector<pid_t>());
    for (const pid_t pid : pids) {
      const std::string dir = absl::StrFormat("/proc/%d/", pid);
      benchmark::DoNotOptimize(util::ReadFile(dir + "cmdline"));
      benchmark::DoNotOptimize(util::ReadFile(dir + "stat"));
      benchmark::DoNotOptimize(CountEntries(dir + "task"));
    }
    for (const pid_t pid : watched) {
      const std::string dir = absl::StrFormat("/proc/%d/", pid);
      benchmark::DoNotOptimize(util::ReadFile(dir + "stat"));
      benchmark::DoNotOptimize(util::ReadFile(dir + "statm"));
      benchmark::DoNotOptimize(CountEntries(dir + "fd"));
    }
    for (const char* file : {"/proc/stat", "/proc/meminfo", "/proc/sys/kernel/pid_max"}) {
      benchmark::DoNotOptimize(util::ReadFile(file));
    }
  }
}
BENCHMARK(BM_ProcessRoundFloor)
    ->Arg(0)
    ->Arg(1000)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace agent::host

int main(int argc, char** argv) {
  agent::bench::RatioReporter reporter({{"BM_ProcessRound", "BM_ProcessRoundFloor"}},
                                       agent::bench::RatioReporter::CpuTime, "ms CPU");
  return agent::bench::RunBenchmarks(argc, argv, {}, &reporter);
}
