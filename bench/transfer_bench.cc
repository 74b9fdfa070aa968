// Records per second through Update to an in-process transfer service on loopback, compared with
// the same request sent over a channel dialled for the one call (what UpdateGary, StringUpdate and
// the ThirdPart operations do). The gap is the price of a new HTTP/2 connection per batch.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/logger.h"
#include "delivery/grpc_pool.h"
#include "delivery/transfer_client.h"
#include "grpcpp/client_context.h"
#include "support/test_services.h"
#include "talvor3.grpc.pb.h"
#include "test_util.h"
#include "util/uuid.h"

namespace agent::delivery {
namespace {

std::vector<MetricValue> Batch(int64_t n) {
  std::vector<MetricValue> values(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    MetricValue& v = values[static_cast<size_t>(i)];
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

// One transfer service for the whole run.
class Service {
 public:
  static Service& Get() {
    static Service* const service = new Service();
    return *service;
  }
  std::string addr() const { return host_->addr(); }

 private:
  Service() {
    // Copies of a million records would weigh on both variants alike.
    service_.KeepRequests(false);
    host_ = *testing::ServiceHost::Start({&service_});
    core::GlobalConfig config;
    config.Ip = "10.12.34.56";
    config.Transfer.mutate().Addr = host_->addr();
    config.Transfer.mutate().Timeout = 10;
    core::PublishConfig(std::make_shared<const core::GlobalConfig>(std::move(config)));
  }
  testing::TransferService service_;
  std::unique_ptr<testing::ServiceHost> host_;
};

void BM_UpdatePooled(benchmark::State& state) {
  Service::Get();
  const std::vector<MetricValue> values = Batch(state.range(0));
  for (auto _ : state) {
    // Attempt 1: no request line, as for the retries of the batch sender.
    if (absl::Status status = Update(values, 1); !status.ok()) {
      state.SkipWithError(std::string(status.message()).c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_UpdatePooled)->Arg(100)->Arg(1000)->UseRealTime();

// The same request, built the same way, over a fresh channel per call.
void BM_UpdateFreshChannel(benchmark::State& state) {
  const std::string addr = Service::Get().addr();
  const std::vector<MetricValue> values = Batch(state.range(0));
  const std::shared_ptr<const core::GlobalConfig> config = core::Config();
  for (auto _ : state) {
    absl::StatusOr<std::shared_ptr<grpc::Channel>> channel = DialFresh(addr);
    if (!channel.ok()) {
      state.SkipWithError("dial failed");
      break;
    }
    talvor3::TransferRequest request;
    request.set_ip(config->Ip);
    request.set_sessionid(util::NewUuid());
    request.set_token(std::string(core::TransferToken(*config)));
    for (const MetricValue& v : values) *request.add_metricvalues() = v;
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    talvor3::TransferResponse response;
    if (!talvor3::Transfer::Stub(*channel).Update(&context, request, &response).ok()) {
      state.SkipWithError("call failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_UpdateFreshChannel)->Arg(100)->Arg(1000)->UseRealTime();

}  // namespace
}  // namespace agent::delivery

// The agent log goes to a temporary folder at INFO, so neither variant writes a line per call.
int main(int argc, char** argv) {
  agent::testing::TempDir log_dir;
  if (!agent::core::InitLogger(log_dir.path().string(), "bench", "", 0, "INFO").ok()) return 255;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  agent::core::Glogger()->Close();
  return 0;
}
