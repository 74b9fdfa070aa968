// Cost of building one metric record, which every collector pays per sample.
// Compared against the obvious alternative: snprintf("%.1f") + strtod and a string-joined tag list.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "collect/metric_value.h"

namespace agent::collect {
namespace {

// Values with varied digits so the rounding does real work.
double NextValue(double& v) {
  v += 0.731;
  if (v > 1e6) v = 0.04;
  return v;
}

void BM_NewMetricValue(benchmark::State& state) {
  double v = 0.04;
  std::string mount = "mount=/data";
  for (auto _ : state) {
    MetricValue mv = NewMetricValue("sys.host.disk.df.used.percent", NextValue(v), "gauge",
                                    {"device=/dev/sda1", mount});
    benchmark::DoNotOptimize(mv);
  }
}
BENCHMARK(BM_NewMetricValue);

void BM_SnprintfStrtodReference(benchmark::State& state) {
  double v = 0.04;
  std::string mount = "mount=/data";
  for (auto _ : state) {
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%.1f", NextValue(v));
    MetricValue mv;
    mv.set_metric("sys.host.disk.df.used.percent");
    mv.set_value(std::strtod(buf, nullptr));
    mv.set_metrictype("gauge");
    mv.set_tags(std::string("device=/dev/sda1") + "," + mount);
    benchmark::DoNotOptimize(mv);
  }
}
BENCHMARK(BM_SnprintfStrtodReference);

}  // namespace
}  // namespace agent::collect

BENCHMARK_MAIN();
