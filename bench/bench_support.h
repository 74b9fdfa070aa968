// Pieces the benchmarks share: a temporary folder, sample records and a main that keeps the agent
// log out of the way.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "collect/metric_value.h"
#include "core/logger.h"
#include "util/sys/temp_dir.h"

namespace agent::bench {

using util::TempDir;

// `n` records shaped like an interface collector's: every field set, tags distinct.
inline std::vector<collect::MetricValue> SampleRecords(int64_t n) {
  std::vector<collect::MetricValue> values(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    collect::MetricValue& v = values[static_cast<size_t>(i)];
    v.set_metric("sys.host.net.if.in.bytes");
    v.set_endpoint("10.12.34.56");
    v.set_tags("iface=eth0,host=web-" + std::to_string(i));
    v.set_value(123456.7 + static_cast<double>(i));
    v.set_timestamp(1700000000 + i);
    v.set_metrictype("gauge");
    v.set_frequency(60);
  }
  return values;
}

// The console's table, then, for each pair of benchmarks and each argument list they ran with,
// the first one's figure over the second one's (of the medians when the benchmarks are repeated
// with --benchmark_repetitions).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  using Figure = std::function<double(const Run&)>;
  struct Pair {
    std::string benchmark;
    std::string against;
  };

  // `figure` reads the value compared from a run, in `unit`.
  RatioReporter(std::vector<Pair> pairs, Figure figure, std::string unit)
      : pairs_(std::move(pairs)), figure_(std::move(figure)), unit_(std::move(unit)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      figures_[run.run_name.function_name][run.run_name.args] = figure_(run);
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const Pair& pair : pairs_) {
      for (const auto& [args, value] : figures_[pair.benchmark]) {
        const auto against = figures_[pair.against].find(args);
        if (against == figures_[pair.against].end()) continue;
        std::printf("%s%s%s: %.2f %s, %s %.2f %s, ratio %.2f\n", pair.benchmark.c_str(),
                    args.empty() ? "" : "/", args.c_str(), value, unit_.c_str(),
                    pair.against.c_str(), against->second, unit_.c_str(), value / against->second);
      }
    }
  }

  // The CPU time of a run, in the benchmark's time unit.
  static double CpuTime(const Run& run) { return run.GetAdjustedCPUTime(); }

 private:
  const std::vector<Pair> pairs_;
  const Figure figure_;
  const std::string unit_;
  std::map<std::string, std::map<std::string, double>> figures_;  // by function, then args
};

// Runs the registered benchmarks with the agent log at INFO in a temporary folder, so no call
// writes a line; `at_end` runs before that folder is removed. `reporter` replaces the console's.
inline int RunBenchmarks(int argc, char** argv, const std::function<void()>& at_end = {},
                         benchmark::BenchmarkReporter* reporter = nullptr) {
  TempDir log_dir;
  if (!core::InitLogger(log_dir.path().string(), "bench", "", 0, "INFO").ok()) return 255;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks(reporter);
  benchmark::Shutdown();
  if (at_end) at_end();
  core::Glogger()->Close();
  return 0;
}

}  // namespace agent::bench
