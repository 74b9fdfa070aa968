// The disk spool: records per second appended by SpoolRecords and the bytes each takes on disk;
// records per second resent by a pass (read, decoded and delivered to an in-process transfer
// service on loopback), with the pauses drawn as 0.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/config.h"
#include "core/logger.h"
#include "delivery/spool.h"
#include "delivery/transfer_client.h"
#include "naming/name_container.h"
#include "standin/services.h"
#include "util/simulated_time.h"

namespace agent::delivery {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr int64_t kSplit = 60;

// One transfer service and spool folder for the whole run.
class Fixture {
 public:
  static Fixture& Get() {
    if (!instance_) instance_.reset(new Fixture());
    return *instance_;
  }
  // Stops the service and removes the spool folder at the end of the run.
  static void Destroy() { instance_.reset(); }
  const std::string& dir() const { return dir_; }
  Spool& spool() { return spool_; }

  // Moves the clock a new spool file's time on, so that every batch written next opens a file of
  // its own (and the previous file becomes eligible for resending).
  void NextFile() { time_.SetWallTime(time_.Now() + seconds(kSplit + 1)); }

 private:
  Fixture() {
    service_.KeepRequests(false);
    host_ = *standin::ServiceHost::Start({&service_});
    core::GlobalConfig config;
    config.Ip = "10.12.34.56";
    config.Transfer.mutate().Addr = host_->addr();
    config.Transfer.mutate().Timeout = 10;
    config.Resender.mutate().Splittime = kSplit;
    config.Resender.mutate().Retentiontime = 1000000000;
    config.Resender.mutate().Datadir = dir_;
    config_.Publish(std::make_shared<const core::GlobalConfig>(std::move(config)));
    time_.SetDraws([](int64_t) { return 0; });
  }

  standin::TransferService service_;
  std::unique_ptr<standin::ServiceHost> host_;
  bench::TempDir tmp_;
  const std::string dir_ = tmp_.File("spool");
  util::SimulatedTime time_{std::chrono::system_clock::time_point(seconds(1700000000))};
  core::ConfigStore config_;
  naming::ZkConnPool zk_;
  naming::NameContainer names_{zk_, time_};
  GrpcCache pool_{names_, time_};
  DeliveryCounters counters_;
  TransferClient client_{pool_, names_, config_.Source(), counters_};
  Spool spool_{client_, config_.Source(), time_};
  static inline std::unique_ptr<Fixture> instance_;
};

int64_t FolderBytes(const std::string& dir) {
  int64_t bytes = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    bytes += static_cast<int64_t>(entry.file_size(ec));
  }
  return bytes;
}

void ClearFolder(const std::string& dir) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) fs::remove(entry.path(), ec);
}

// One batch per iteration into a new file; the file is measured and removed outside the timing.
void BM_SpoolWrite(benchmark::State& state) {
  Fixture& fixture = Fixture::Get();
  const std::vector<MetricValue> batch = bench::SampleRecords(state.range(0));
  int64_t bytes = 0;
  for (auto _ : state) {
    fixture.NextFile();
    if (!fixture.spool().SpoolRecords(fixture.dir(), batch).ok()) {
      state.SkipWithError("no spool file");
      return;
    }
    state.PauseTiming();
    bytes += FolderBytes(fixture.dir());
    ClearFolder(fixture.dir());
    state.ResumeTiming();
  }
  const int64_t records = state.iterations() * state.range(0);
  state.SetItemsProcessed(records);
  state.SetBytesProcessed(bytes);
  state.counters["bytes_per_record"] = static_cast<double>(bytes) / static_cast<double>(records);
}
BENCHMARK(BM_SpoolWrite)->Arg(100)->Arg(1000)->UseRealTime();

// One spool file per iteration, written outside the timing, then one pass that resends it in
// chunks of 1000 and deletes it.
void BM_Resend(benchmark::State& state) {
  Fixture& fixture = Fixture::Get();
  const std::vector<MetricValue> batch = bench::SampleRecords(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    fixture.NextFile();
    if (!fixture.spool().SpoolRecords(fixture.dir(), batch).ok()) {
      state.SkipWithError("no spool file");
      return;
    }
    fixture.NextFile();
    state.ResumeTiming();
    fixture.spool().ResendPass(fixture.dir());
  }
  if (FolderBytes(fixture.dir()) != 0) state.SkipWithError("a spool file was not delivered");
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Resend)->Arg(1000)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace agent::delivery

// Stops the service and removes its spool folder before the log folder goes.
int main(int argc, char** argv) {
  return agent::bench::RunBenchmarks(argc, argv, agent::delivery::Fixture::Destroy);
}
