// What a log call costs the thread that makes it, logging into a temporary folder, compared with
// formatting the same message alone. Also the pace of an endless stream, which the writer sets.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

#include "absl/strings/str_format.h"
#include "bench_support.h"
#include "core/logger.h"

namespace {

void BM_FormatOnly(benchmark::State& state) {
  int64_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(absl::StrFormat("[bench][Infof] line %d of %s", ++i, "worker"));
  }
}
BENCHMARK(BM_FormatOnly);

// The caller's own cost: one iteration is a burst the queue can hold (4 threads x 200 lines stay
// below its 1000), timed by hand; the writer catches up, untimed, before the next burst.
// ns_per_call is the cost of one call as its thread sees it.
void BM_Infof(benchmark::State& state) {
  constexpr int kBurst = 200;
  int64_t i = 0;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int n = 0; n < kBurst; ++n) agent::INFOF("[bench][Infof] line %d of %s", ++i, "worker");
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(elapsed);
    seconds += elapsed;
    agent::core::Glogger()->Flush();
  }
  state.counters["ns_per_call"] =
      benchmark::Counter(seconds * 1e9 / static_cast<double>(i), benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_Infof)->UseManualTime();
BENCHMARK(BM_Infof)->Threads(4)->UseManualTime();

// Logging without pause: the queue stays full and callers go at the writer's pace, whose per-line
// cost is mostly the look-up of the file name. items_per_second counts all threads together.
void BM_InfofSustained(benchmark::State& state) {
  int64_t i = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) agent::INFOF("[bench][Infof] line %d of %s", ++i, "worker");
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.SetItemsProcessed(state.iterations());
  state.counters["ns_per_call"] =
      benchmark::Counter(seconds * 1e9 / static_cast<double>(i), benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_InfofSustained)->UseRealTime();
BENCHMARK(BM_InfofSustained)->Threads(4)->UseRealTime();

// A DEBUG line below the level: the cost of leaving debug calls in hot paths.
void BM_DebugfFiltered(benchmark::State& state) {
  int64_t i = 0;
  for (auto _ : state) agent::DEBUGF("[bench][Debugf] line %d of %s", ++i, "worker");
}
BENCHMARK(BM_DebugfFiltered);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  agent::bench::TempDir dir;
  if (absl::Status status =
          agent::core::InitLogger(dir.path().string(), "bench", ".log", 50, "INFO");
      !status.ok()) {
    std::fprintf(stderr, "Init Logger fail: %s\n", status.ToString().c_str());
    return 255;
  }
  benchmark::RunSpecifiedBenchmarks();
  agent::core::Glogger()->Close();
  benchmark::Shutdown();
  return 0;
}
