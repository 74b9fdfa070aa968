// One unary Update of a realistic batch (100 and 1000 records) through our client (rpc) and
// through gRPC C++'s, against the same in-process gRPC C++ transfer service, on a connection kept
// open (the pooled shape) and on one made for the call (the fresh shape). Prints both and the
// ratio ours / gRPC C++ of the wall time per call.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "bench_support.h"
#include "grpcpp/grpcpp.h"
#include "rpc/connection.h"
#include "standin/services.h"
#include "talvor3.grpc.pb.h"

namespace agent::rpc {
namespace {

constexpr char kUpdate[] = "/talvor3.Transfer/Update";
constexpr auto kTimeout = std::chrono::seconds(10);

class Service {
 public:
  static Service& Get() {
    static Service* const service = new Service();
    return *service;
  }
  const std::string& addr() const { return addr_; }

 private:
  Service() {
    service_.KeepRequests(false);
    host_ = *standin::ServiceHost::Start({&service_});
    addr_ = host_->addr();
  }
  standin::TransferService service_;
  std::unique_ptr<standin::ServiceHost> host_;
  std::string addr_;
};

talvor3::TransferRequest Batch(int64_t records) {
  talvor3::TransferRequest request;
  request.set_ip("10.12.34.56");
  request.set_sessionid("8c1c7a5e-0a56-4d5e-b1a3-1f9a0e2b7c44");
  request.set_token("4718305296");
  for (const collect::MetricValue& value : bench::SampleRecords(records)) {
    *request.add_metricvalues() = value;
  }
  return request;
}

std::shared_ptr<grpc::Channel> GrpcChannel() {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  return grpc::CreateCustomChannel(Service::Get().addr(), grpc::InsecureChannelCredentials(), args);
}

bool OursOnce(Connection& connection, const talvor3::TransferRequest& request,
              benchmark::State& state) {
  talvor3::TransferResponse response;
  const absl::Status status =
      connection.Call(kUpdate, request, response, std::chrono::steady_clock::now() + kTimeout);
  if (!status.ok()) state.SkipWithError(std::string(status.message()).c_str());
  return status.ok();
}

bool GrpcOnce(const std::shared_ptr<grpc::Channel>& channel,
              const talvor3::TransferRequest& request, benchmark::State& state) {
  talvor3::Transfer::Stub stub(channel);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + kTimeout);
  talvor3::TransferResponse response;
  const grpc::Status status = stub.Update(&context, request, &response);
  if (!status.ok()) state.SkipWithError(status.error_message().c_str());
  return status.ok();
}

void BM_OurClient(benchmark::State& state) {
  const talvor3::TransferRequest request = Batch(state.range(0));
  Connection connection(Service::Get().addr());
  for (auto _ : state) {
    if (!OursOnce(connection, request, state)) break;
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_OurClient)->Arg(100)->Arg(1000)->UseRealTime();

void BM_GrpcCppClient(benchmark::State& state) {
  const talvor3::TransferRequest request = Batch(state.range(0));
  const std::shared_ptr<grpc::Channel> channel = GrpcChannel();
  for (auto _ : state) {
    if (!GrpcOnce(channel, request, state)) break;
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_GrpcCppClient)->Arg(100)->Arg(1000)->UseRealTime();

void BM_OurClientFresh(benchmark::State& state) {
  const talvor3::TransferRequest request = Batch(state.range(0));
  for (auto _ : state) {
    Connection connection(Service::Get().addr());
    if (!OursOnce(connection, request, state)) break;
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_OurClientFresh)->Arg(100)->Arg(1000)->UseRealTime();

void BM_GrpcCppClientFresh(benchmark::State& state) {
  const talvor3::TransferRequest request = Batch(state.range(0));
  for (auto _ : state) {
    if (!GrpcOnce(GrpcChannel(), request, state)) break;
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_GrpcCppClientFresh)->Arg(100)->Arg(1000)->UseRealTime();

}  // namespace
}  // namespace agent::rpc

int main(int argc, char** argv) {
  agent::bench::RatioReporter reporter(
      {{"BM_OurClient", "BM_GrpcCppClient"}, {"BM_OurClientFresh", "BM_GrpcCppClientFresh"}},
      [](const benchmark::BenchmarkReporter::Run& run) { return run.GetAdjustedRealTime(); },
      "us wall");
  return agent::bench::RunBenchmarks(argc, argv, {}, &reporter);
}
