// Pieces the benchmarks share: a temporary folder, sample records and a main that keeps the agent
// log out of the way.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <string>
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
