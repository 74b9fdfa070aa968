// Plugins: one plugin run (digest check, spawn, capture, decoding and relay of 100 records to an
// in-process transfer service) beside a bare fork and exec of /bin/true and beside the same script
// started and captured without the rest, which leaves the agent's own share; and the CPU of one
// sync cycle with 100 plugins listed (the heartbeat call to an in-process service, the folder
// clean-up and the comparison with the running set), with and without the call.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "absl/strings/str_format.h"
#include "bench_support.h"
#include "collect/watch_lists.h"
#include "core/config.h"
#include "delivery/grpc_pool.h"
#include "delivery/heartbeat_client.h"
#include "delivery/transfer_client.h"
#include "naming/name_container.h"
#include "plugins/plugin_run.h"
#include "plugins/plugin_sync.h"
#include "standin/services.h"
#include "util/md5.h"
#include "util/simulated_time.h"
#include "util/sys/child_process.h"
#include "util/time_source.h"

namespace agent::plugins {
namespace {

constexpr int kPlugins = 100;

// The services, the plugin folder and the clients for the whole run.
class Fixture {
 public:
  static Fixture& Get() {
    if (!instance_) instance_.reset(new Fixture());
    return *instance_;
  }
  static void Destroy() { instance_.reset(); }

  PluginRunner& runner() { return runner_; }
  delivery::HeartbeatClient& heartbeat() { return heartbeat_client_; }
  const core::ConfigSource& sync_source() const { return sync_source_; }
  std::string script(const std::string& name) const { return run_dir_ + "/" + name; }
  const talvor3::MonitorItemsResponse& answer() const { return answer_; }
  const MonitorItem& hundred_records() const { return hundred_records_; }

 private:
  Fixture() {
    transfer_.KeepRequests(false);
    heartbeat_.KeepRequests(false);
    host_ = *standin::ServiceHost::Start({&transfer_, &heartbeat_});
    namenode::NameNodeContent node;
    node.set_ip("127.0.0.1");
    node.set_port(host_->port());
    names_.SetNameBatch(naming::kHeartbeatName, {"/bench/heartbeat/node-1"}, {node});
    std::filesystem::create_directory(run_dir_);
    std::filesystem::create_directory(sync_dir_);
    core::GlobalConfig config;
    config.Ip = "10.12.34.56";
    config.Transfer.mutate().Addr = host_->addr();
    config.Transfer.mutate().Timeout = 10;
    config.Heartbeat.mutate().Timeout = 10;
    config.Plugin.mutate().Dir = run_dir_;
    run_config_ = std::make_shared<const core::GlobalConfig>(config);
    config.Plugin.mutate().Dir = sync_dir_;
    sync_config_ = std::make_shared<const core::GlobalConfig>(std::move(config));

    // A script that prints 100 records from a here-document, as a plugin reporting a table would.
    std::string records;
    for (int i = 0; i < 100; ++i) {
      absl::StrAppendFormat(&records,
                            "%s{\"Tags\":\"disk=sd%d\",\"Value\":%d.5,\"MetricType\":\"gauge\"}",
                            i == 0 ? "" : ",", i, i);
    }
    const std::string script = absl::StrFormat("#!/bin/sh\ncat <<'EOF'\n[%s]\nEOF\n", records);
    WriteScript(run_dir_, "hundred.sh", script);
    hundred_records_.set_scriptname("hundred.sh");
    hundred_records_.set_scriptmd5(util::Md5Hex(script));
    hundred_records_.set_metricname("bench.plugin.disk");
    hundred_records_.set_frequency(60);
    hundred_records_.set_reporttype(kReportNumbers);

    for (int i = 0; i < kPlugins; ++i) {
      const std::string name = absl::StrFormat("plugin-%03d.sh,plugin-%03d.conf", i, i);
      talvor3::MonitorItem* item = answer_.add_monitoritems();
      item->set_scriptname(name);
      item->set_scriptmd5(absl::StrFormat("%032x,%032x", 2 * i, 2 * i + 1));
      item->set_frequency(60);
      WriteScript(sync_dir_, absl::StrFormat("plugin-%03d.sh", i), "#!/bin/sh\n");
      WriteScript(sync_dir_, absl::StrFormat("plugin-%03d.conf", i), "");
    }
    answer_.add_monitorports(22);
    answer_.add_monitorprocesses()->set_processname("sshd");
    heartbeat_.SetMonitorItems(answer_);
  }

  static void WriteScript(const std::string& dir, const std::string& name,
                          const std::string& text) {
    const std::string path = dir + "/" + name;
    std::FILE* file = std::fopen(path.c_str(), "w");
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
  }

  static inline std::unique_ptr<Fixture> instance_;
  bench::TempDir folder_;
  const std::string run_dir_ = folder_.File("run");
  const std::string sync_dir_ = folder_.File("sync");
  standin::TransferService transfer_;
  standin::HeartbeatService heartbeat_;
  std::unique_ptr<standin::ServiceHost> host_;
  // The runs measured are real ones, on the real clocks.
  util::TimeSource& time_ = util::SystemTime();
  naming::ZkConnPool zk_;
  naming::NameContainer names_{zk_, time_};
  delivery::GrpcCache transfer_pool_{names_, time_};
  delivery::GrpcCache heartbeat_pool_{names_, time_};
  delivery::DeliveryCounters counters_;
  std::shared_ptr<const core::GlobalConfig> run_config_, sync_config_;
  const core::ConfigSource run_source_ = [this] { return run_config_; };
  const core::ConfigSource sync_source_ = [this] { return sync_config_; };
  delivery::TransferClient transfer_client_{transfer_pool_, names_, run_source_, counters_};
  delivery::HeartbeatClient heartbeat_client_{heartbeat_pool_, sync_source_, counters_, time_};
  PluginStats stats_{time_};
  PluginRunner runner_{transfer_client_, run_source_, stats_, time_};
  talvor3::MonitorItemsResponse answer_;
  MonitorItem hundred_records_;
};

void BM_PluginRun100Records(benchmark::State& state) {
  Fixture& fixture = Fixture::Get();
  for (auto _ : state) fixture.runner().PluginRun(fixture.hundred_records());
}
BENCHMARK(BM_PluginRun100Records)->UseRealTime();

// A child started and waited for, per iteration.
void SpawnAndWait(benchmark::State& state, const util::SpawnOptions& options) {
  for (auto _ : state) {
    absl::StatusOr<util::Child> child = util::StartChild(options);
    if (!child.ok() || !util::RunWithTimeout(*child, std::chrono::seconds(10)).error.ok()) {
      state.SkipWithError("the child failed");
      break;
    }
  }
}

// The floor of any plugin run.
void BM_ForkExecTrue(benchmark::State& state) {
  util::SpawnOptions options;
  options.argv = {"/bin/true"};
  SpawnAndWait(state, options);
}
BENCHMARK(BM_ForkExecTrue)->UseRealTime();

// The same script as BM_PluginRun100Records, started and captured, its output left alone.
void BM_ForkExecScript100Records(benchmark::State& state) {
  util::SpawnOptions options;
  options.argv = {Fixture::Get().script("hundred.sh")};
  options.capture_stdout = true;
  options.capture_stderr = true;
  SpawnAndWait(state, options);
}
BENCHMARK(BM_ForkExecScript100Records)->UseRealTime();

// Steady state: every plugin of the answer runs already, so a cycle starts and stops nothing.
void SyncCycle(benchmark::State& state, bool with_call) {
  Fixture& fixture = Fixture::Get();
  collect::WatchListHolder lists;
  // Time that nobody moves: the schedulers never run their no-op plugin during the benchmark.
  util::SimulatedTime still;
  PluginSync sync(
      fixture.heartbeat(), fixture.sync_source(), lists, [](const MonitorItem&) {}, still);
  sync.Apply(fixture.answer());
  for (auto _ : state) {
    if (with_call) {
      sync.Sync();
    } else {
      sync.Apply(fixture.answer());
    }
  }
  if (sync.size() != kPlugins) state.SkipWithError("the plugins did not all start");
}

void BM_SyncCycle100Plugins(benchmark::State& state) { SyncCycle(state, true); }
BENCHMARK(BM_SyncCycle100Plugins);

void BM_ApplyAnswer100Plugins(benchmark::State& state) { SyncCycle(state, false); }
BENCHMARK(BM_ApplyAnswer100Plugins);

}  // namespace
}  // namespace agent::plugins

int main(int argc, char** argv) {
  return agent::bench::RunBenchmarks(argc, argv, [] { agent::plugins::Fixture::Destroy(); });
}
