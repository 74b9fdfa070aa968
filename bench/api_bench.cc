// The agent's side of the local HTTP API, without HTTP: rendering GET /api/metrics with every
// family filled as on a large host, and one POST /api/update of 100 records, decoded alone and
// decoded and relayed to an in-process transfer service over the pooled connection. The gap
// between the last two is the relay's share of a push.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <random>
#include <string>
#include <string_view>

#include "absl/strings/str_format.h"
#include "agent/gauges.h"
#include "api/push.h"
#include "api/stats.h"
#include "bench_support.h"
#include "core/config.h"
#include "delivery/grpc_pool.h"
#include "host/gauges.h"
#include "plugins/plugin_stats.h"
#include "standin/services.h"
#include "util/process_metrics.h"
#include "util/prometheus.h"

namespace agent::api {
namespace {

// The gauge families are process-wide: their series are filled once, for every benchmark.
// A large host: 65 CPU lines (cpu, cpu0..cpu63) in ten families, 16 disks in five, 20 mounts in
// eight, 8 interfaces in four, load, memory, 30 plugins in three, 200 watched processes, and
// one creation count per connection pool.
void FillHostSeries() {
  static const bool filled = [] {
    std::mt19937_64 random(42);
    std::uniform_real_distribution<double> percent(0, 100);
    std::uniform_real_distribution<double> bytes(0, 4e12);
    const auto set = [&](util::GaugeVec& family, std::initializer_list<std::string_view> labels,
                         double value) { family.WithLabelValues(labels).Set(value); };

    for (int cpu = -1; cpu < 64; ++cpu) {
      const std::string name = cpu < 0 ? "cpu" : absl::StrFormat("cpu%d", cpu);
      for (const auto* family :
           {&host::ProCpuUsage, &host::ProCpuIowait, &host::ProCpuIrq, &host::ProCpuSoftIrq,
            &host::ProcCpuIdle, &host::ProcCpuUser, &host::ProcCpuNice, &host::ProcCpuSystem,
            &host::ProcCpuSteal, &host::ProcCpuGuest}) {
        set(**family, {name}, percent(random));
      }
    }
    for (int disk = 0; disk < 16; ++disk) {
      const std::string device = absl::StrFormat("sd%c", static_cast<char>('a' + disk));
      set(*host::ProDiskIoReadRequests, {device}, percent(random) * 50);
      set(*host::ProDiskIoWriteRequests, {device}, percent(random) * 50);
      set(*host::ProDiskIoUtil, {device}, percent(random));
      set(*host::ProDiskIoReadBytes, {device}, bytes(random) / 1e4);
      set(*host::ProDiskIoWriteBytes, {device}, bytes(random) / 1e4);
    }
    for (int mount = 0; mount < 20; ++mount) {
      const std::string device = absl::StrFormat("/dev/mapper/vg0-data%d", mount);
      const std::string point = absl::StrFormat("/data/%02d", mount);
      for (const auto* family : {&host::ProDiskDfFree, &host::ProDiskDfUsed,
                                 &host::ProDiskInodesFree, &host::ProDiskInodesUsed}) {
        set(**family, {device, point}, bytes(random));
      }
      for (const auto* family :
           {&host::ProDiskDfFreePercent, &host::ProDiskDfUsedPercent,
            &host::ProDiskInodesFreePercent, &host::ProDiskInodesUsedPercent}) {
        set(**family, {device, point}, percent(random));
      }
    }
    for (int iface = 0; iface < 8; ++iface) {
      const std::string name = absl::StrFormat("eth%d", iface);
      set(*host::ProNetInBytes, {name}, bytes(random) / 1e3);
      set(*host::ProNetOutBytes, {name}, bytes(random) / 1e3);
      set(*host::ProNetInPercent, {name}, percent(random));
      set(*host::ProNetOutPercent, {name}, percent(random));
    }
    for (const auto* family :
         {&host::ProLoadAvg1Min, &host::ProLoadAvg5Min, &host::ProLoadAvg15Min}) {
      set(**family, {}, percent(random) / 4);
    }
    set(*host::ProMemoryUsed, {}, bytes(random) / 16);
    set(*host::ProMemoryFree, {}, bytes(random) / 16);
    set(*host::ProMemoryUsedPercent, {}, percent(random));
    set(*host::ProMemoryFreePercent, {}, percent(random));
    for (int plugin = 0; plugin < 30; ++plugin) {
      const std::string label = absl::StrFormat("plugin=check_%02d.sh", plugin);
      set(*plugins::ProPluginCurrentLatency, {label}, percent(random) * 30);
      set(*plugins::ProPluginMaxLatency, {label}, percent(random) * 300);
      set(*plugins::ProPluginFailNum, {label}, plugin % 4);
    }
    for (int process = 0; process < 200; ++process) {
      const std::string name = absl::StrFormat("worker-%d", process % 40);
      set(*host::ProProcessAlive, {name, absl::StrFormat("%d", 1000 + 37 * process)}, 1);
    }
    set(*delivery::TransferConnCreateNums, {"TransferCreate"}, 12);
    set(*delivery::HbsConnCreateNums, {"HbsCreate"}, 3);
    return true;
  }();
  benchmark::DoNotOptimize(filled);
}

// Every family the agent serves once the memory collector has run; with `process` also the
// process_* families of this process, read from /proc at every render as in the real registry.
void RenderMetrics(benchmark::State& state, bool process) {
  FillHostSeries();
  util::Registry registry;
  for (absl::Status status :
       {RegisterServedGauges(registry), host::RegisterMemoryGauges(registry)}) {
    if (!status.ok()) {
      state.SkipWithError(std::string(status.message()).c_str());
      return;
    }
  }
  if (process) registry.Register(std::make_shared<util::ProcessCollector>()).IgnoreError();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = registry.Render();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  const std::string text = registry.Render();
  int64_t series = 0;
  for (size_t at = 0; at < text.size(); at = text.find('\n', at) + 1) series += text[at] != '#';
  state.counters["text_bytes"] = static_cast<double>(bytes);
  state.counters["series"] = static_cast<double>(series);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}

void BM_RenderMetrics(benchmark::State& state) { RenderMetrics(state, false); }
BENCHMARK(BM_RenderMetrics);

void BM_RenderMetricsWithProcess(benchmark::State& state) { RenderMetrics(state, true); }
BENCHMARK(BM_RenderMetricsWithProcess);

// Shaped like the body bench/http_bench.sh pushes: 10 metrics x 10 tag sets.
std::string PushBody() {
  constexpr const char* kMetrics[] = {
      "app.http.server.requests", "app.http.server.errors",  "app.http.server.latency.p99",
      "app.db.pool.active",       "app.db.pool.wait.ms",     "app.queue.depth",
      "app.cache.hit.ratio",      "app.jvm.heap.used.bytes", "app.gc.pause.ms",
      "app.threads.live"};
  constexpr const char* kServices[] = {"checkout", "cart", "payment", "search", "catalog"};
  std::mt19937_64 random(42);
  std::uniform_real_distribution<double> value(0, 10000);
  std::string body = "[";
  for (const char* metric : kMetrics) {
    for (int i = 0; i < 10; ++i) {
      absl::StrAppendFormat(
          &body,
          R"(%s{"Metric":"%s","Endpoint":"10.12.34.56","Tags":"service=%s,task=%s-%d,)"
          R"(region=eu-west-1","Value":%.3f,"Timestamp":1700000000,"MetricType":"gauge",)"
          R"("Frequency":60})",
          body.size() > 1 ? "," : "", metric, kServices[i % 5], kServices[i % 5], i / 5,
          value(random));
    }
  }
  return body + "]";
}

void BM_DecodeUpdateBody(benchmark::State& state) {
  const std::string body = PushBody();
  for (auto _ : state) {
    UpdateBody decoded = DecodeUpdateBody(body);
    if (decoded.refusal != UpdateRefusal::kNone) {
      state.SkipWithError("the body was refused");
      break;
    }
    benchmark::DoNotOptimize(decoded);
  }
  state.SetItemsProcessed(state.iterations() * 100);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_DecodeUpdateBody);

// The whole handler: decode, then Update over the pooled connection to a transfer service in
// this process (its side of each call is counted too, on gRPC's threads).
void BM_UpdateRoute(benchmark::State& state) {
  standin::TransferService service;
  service.KeepRequests(false);
  absl::StatusOr<std::unique_ptr<standin::ServiceHost>> host =
      standin::ServiceHost::Start({&service});
  if (!host.ok()) {
    state.SkipWithError(std::string(host.status().message()).c_str());
    return;
  }
  core::GlobalConfig config;
  config.Ip = "127.0.0.2";
  config.Transfer.mutate().Addr = (*host)->addr();
  config.Transfer.mutate().Timeout = 10;
  core::PublishConfig(std::make_shared<const core::GlobalConfig>(std::move(config)));

  const std::string body = PushBody();
  for (auto _ : state) {
    Reply reply = Update(body);
    if (reply.status != 200) {
      state.SkipWithError(reply.body.c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * 100);
  // No pooled connection may outlive the service.
  delivery::GGrpcCache().ClearConn({(*host)->addr()});
}
BENCHMARK(BM_UpdateRoute)->UseRealTime();

}  // namespace
}  // namespace agent::api

int main(int argc, char** argv) { return agent::bench::RunBenchmarks(argc, argv); }
