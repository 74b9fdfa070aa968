// Records per second from a producer through the send queue (queue, consumer, batch lock, Update
// over a pooled connection) to an in-process transfer service on loopback, for package.size 100
// and 1000. Deliveries are made for size only; the timer does not tick during a run.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "core/config.h"
#include "core/logger.h"
#include "delivery/send_queue.h"
#include "delivery/spool.h"
#include "delivery/transfer_client.h"
#include "naming/name_container.h"
#include "standin/services.h"
#include "util/simulated_time.h"

namespace agent::delivery {
namespace {

constexpr int64_t kCapacity = 10000;
// Records pushed per iteration: whole batches at either size.
constexpr int64_t kRecords = 20000;

// One transfer service for the whole run, keeping no copies of what it receives.
std::string ServiceAddr() {
  static standin::TransferService* const service = [] {
    auto* created = new standin::TransferService;
    created->KeepRequests(false);
    return created;
  }();
  static standin::ServiceHost* const host = standin::ServiceHost::Start({service})->release();
  return host->addr();
}

core::GlobalConfig Config(int64_t size) {
  core::GlobalConfig config;
  config.Ip = "10.12.34.56";
  config.Transfer.mutate().Addr = ServiceAddr();
  config.Transfer.mutate().Timeout = 10;
  config.Package.mutate().Size = size;
  return config;
}

// The send queue and what it delivers through. Time stands still with draws of 0: the consumer
// starts at once, and the batch timer, never started, would not tick anyway.
struct Pipeline {
  explicit Pipeline(int64_t size) : config(Config(size)) {
    time.SetDraws([](int64_t) { return 0; });
  }

  core::ConfigStore config;
  util::SimulatedTime time;
  naming::ZkConnPool zk;
  naming::NameContainer names{zk, time};
  GrpcCache pool{names, time};
  DeliveryCounters counters;
  TransferClient client{pool, names, config.Source(), counters};
  Spool spool{client, config.Source(), time};
  ReceiveData queue{client, spool, config.Source(), time, kCapacity};
};

// Waits until `delivered` reaches `target`, or stops changing for `quiet`.
int64_t WaitDelivered(const std::atomic<int64_t>& delivered, int64_t target,
                      std::chrono::milliseconds quiet) {
  int64_t seen = delivered.load();
  auto last_change = std::chrono::steady_clock::now();
  while (seen < target && std::chrono::steady_clock::now() - last_change < quiet) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
    if (const int64_t now = delivered.load(); now != seen) {
      seen = now;
      last_change = std::chrono::steady_clock::now();
    }
  }
  return seen;
}

void BM_SendQueue(benchmark::State& state) {
  Pipeline pipeline(state.range(0));
  pipeline.queue.StoreMetricValue();
  const std::atomic<int64_t>& success = pipeline.counters.TransferSuccessNum;
  int64_t delivered = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<MetricValue> records = bench::SampleRecords(kRecords);
    const int64_t before = success.load();
    state.ResumeTiming();
    for (MetricValue& record : records) pipeline.queue.receiveQueue().Push(std::move(record));
    // A short last batch waits for the timer, which does not tick here: stop once nothing moves.
    delivered += WaitDelivered(success, before + kRecords, std::chrono::milliseconds(200)) - before;
  }
  state.SetItemsProcessed(delivered);
}
BENCHMARK(BM_SendQueue)->Arg(100)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace agent::delivery

int main(int argc, char** argv) { return agent::bench::RunBenchmarks(argc, argv); }
