#include "delivery/transfer_client.h"

#include <chrono>
#include <optional>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "core/config.h"
#include "core/logger.h"
#include "delivery/grpc_pool.h"
#include "delivery/rpc_status.h"
#include "delivery/wire.h"
#include "grpcpp/client_context.h"
#include "naming/name_container.h"
#include "talvor3.grpc.pb.h"
#include "util/uuid.h"

namespace agent::delivery {
namespace {

constexpr char kAddrFailed[] = "get transfer addr from zk failed";
constexpr char kGrayAddrFailed[] = "get UpdateGary addr from zk failed";
constexpr char kTokenEmpty[] = "Third part request token is empty";

// The counters one kind of successful send changes.
struct SuccessCounters {
  std::atomic<int64_t>& success;
  std::atomic<int64_t>& current_latency;
  std::atomic<int64_t>& max_latency;

  void Record(int64_t samples, int64_t latency) const {
    success.fetch_add(samples);
    current_latency.store(latency);
    // A compare-and-swap, so that two sends raising it at once cannot lower it.
    int64_t max = max_latency.load();
    while (latency > max && !max_latency.compare_exchange_weak(max, latency)) {
    }
  }
};

const SuccessCounters kTransfer{TransferSuccessNum, TransferCurrentLatency, TransferMaxLatency};
const SuccessCounters kTransferGray{TransferSuccessNumGray, TransferCurrentLatencyGray,
                                    TransferMaxLatencyGray};

std::optional<std::string> InstanceAddr(std::string_view short_name) {
  std::optional<naming::Instance> instance = naming::GetInstance(short_name);
  if (!instance) return std::nullopt;
  return absl::StrCat(instance->ip, ":", instance->port);
}

// transfer.addr when set; the name service is then not consulted.
std::optional<std::string> MainAddr(const core::GlobalConfig& config) {
  if (!config.Transfer->Addr.empty()) return config.Transfer->Addr;
  return InstanceAddr(naming::kTransferName);
}

void SetDeadline(grpc::ClientContext& context, const core::GlobalConfig& config) {
  context.set_deadline(std::chrono::system_clock::now() +
                       std::chrono::seconds(config.Transfer->Timeout));
}

// The agent's own request: its ip, a new session and the agent token.
template <typename Request, typename Value>
Request AgentRequest(const core::GlobalConfig& config, absl::Span<const Value> values) {
  Request request;
  request.set_ip(config.Ip);
  request.set_sessionid(util::NewUuid());
  request.set_token(std::string(core::TransferToken(config)));
  request.mutable_metricvalues()->Reserve(static_cast<int>(values.size()));
  for (const Value& value : values) *request.add_metricvalues() = value;
  return request;
}

template <typename Response>
util::Json AnswerRecord(const Response& response) {
  return util::Json{{"Total", response.total()},
                    {"Invalid", response.invalid()},
                    {"Latency", response.latency()},
                    {"Message", response.message()},
                    {"SessionId", response.sessionid()}};
}

}  // namespace

util::Json TransferAnswerRecord(const talvor3::TransferResponse& response) {
  return AnswerRecord(response);
}

util::Json TransferAnswerRecord(const talvor3::TransferStringResponse& response) {
  return AnswerRecord(response);
}

util::Json formatTransferStringRequest(const talvor3::TransferStringRequest& request) {
  util::Json values = util::Json::array();
  for (const StringMetricValue& value : request.metricvalues()) {
    values.push_back({{"metric", value.metric()},
                      {"endpoint", value.endpoint()},
                      {"tags", value.tags()},
                      {"value", value.value()},
                      {"timestamp", value.timestamp()}});
  }
  return util::Json{
      {"sessionid", request.sessionid()}, {"ip", request.ip()}, {"metricvalues", values}};
}

util::Json ResultMapToJson(const ResultMap& result) {
  util::Json out = util::Json::object();
  for (const auto& [key, value] : result) {
    std::visit([&out, &name = key](const auto& v) { out[name] = v; }, value);
  }
  return out;
}

absl::Status Update(absl::Span<const MetricValue> values, int retry) {
  if (values.empty()) return absl::OkStatus();
  const std::shared_ptr<const core::GlobalConfig> config = core::Config();
  const std::optional<std::string> addr = MainAddr(*config);
  if (!addr) {
    ERRORF("[grpc][Update] get transfer addr from zk failed:");
    return absl::UnavailableError(kAddrFailed);
  }
  absl::StatusOr<ConnLease> conn = GGrpcCache().GetOneConn(*addr);
  if (!conn.ok()) {
    ERRORF("[grpc][Update] connect to transfer failed, add:%s, error:%s\n", *addr,
           conn.status().message());
    return conn.status();
  }
  const std::string used = conn->usedAddr().empty() ? *addr : conn->usedAddr();
  if (conn->created()) CountCreatedConn(ConnKind::kTransfer);

  grpc::ClientContext context;
  SetDeadline(context, *config);
  const auto request = AgentRequest<talvor3::TransferRequest>(*config, values);
  if (retry == 0 && DebugEnabled()) {
    DEBUGF("[grpc][Update] request to transfer: %s,body: %s", used, ToLogText(request));
  }
  talvor3::TransferResponse response;
  const grpc::Status status =
      talvor3::Transfer::Stub((*conn)->channel()).Update(&context, request, &response);
  if (!status.ok()) {
    absl::Status error = RpcError(status);
    ERRORF("[grpc][Update] sender to transfer: %s failed: %s", used, error.message());
    // Before the lease ends, so that its hand-back closes the connection.
    GGrpcCache().ClearConn({used});
    return error;
  }
  kTransfer.Record(request.metricvalues_size(), response.latency());
  if (DebugEnabled()) {
    DEBUGF("[grpc][Update] response from transfer: %s,body: %s", used,
           AnswerRecord(response).dump());
  }
  return absl::OkStatus();
}

absl::Status UpdateGary(absl::Span<const MetricValue> values) {
  const std::shared_ptr<const core::GlobalConfig> config = core::Config();
  const std::optional<std::string> addr = InstanceAddr(naming::kTransferGrayName);
  if (!addr) {
    ERRORF("[grpc][UpdateGary] get transfer addr from zk failed:");
    return absl::UnavailableError(kGrayAddrFailed);
  }
  absl::StatusOr<std::shared_ptr<grpc::Channel>> channel = DialFresh(*addr);
  if (!channel.ok()) {
    ERRORF("[grpc][UpdateGary] connection to transfer %s failed: %s", *addr,
           channel.status().message());
    return channel.status();
  }
  grpc::ClientContext context;
  SetDeadline(context, *config);
  const auto request = AgentRequest<talvor3::TransferRequest>(*config, values);
  INFOF("[grpc][UpdateGary] request to transfer: %s,body: %s", *addr, ToLogText(request));
  talvor3::TransferResponse response;
  const grpc::Status status =
      talvor3::Transfer::Stub(*channel).Update(&context, request, &response);
  if (!status.ok()) {
    absl::Status error = RpcError(status);
    ERRORF("[grpc][UpdateGary] sender to transfer: %s failed: %s", *addr, error.message());
    return error;
  }
  kTransferGray.Record(request.metricvalues_size(), response.latency());
  INFOF("[grpc][UpdateGary] response from transfer: %s,body: %s", *addr,
        AnswerRecord(response).dump());
  return absl::OkStatus();
}

absl::Status StringUpdate(absl::Span<const StringMetricValue> values) {
  const std::shared_ptr<const core::GlobalConfig> config = core::Config();
  const std::optional<std::string> addr = MainAddr(*config);
  if (!addr) {
    ERRORF("[grpc][StringUpdate] get transfer addr from zk failed:");
    return absl::UnavailableError(kAddrFailed);
  }
  absl::StatusOr<std::shared_ptr<grpc::Channel>> channel = DialFresh(*addr);
  if (!channel.ok()) {
    ERRORF("[grpc][StringUpdate] connection to transfer %s failed: %s", *addr,
           channel.status().message());
    return channel.status();
  }
  grpc::ClientContext context;
  SetDeadline(context, *config);
  const auto request = AgentRequest<talvor3::TransferStringRequest>(*config, values);
  INFOF("[grpc][StringUpdate] request to transfer: %s,body: %s", *addr,
        formatTransferStringRequest(request).dump());
  talvor3::TransferStringResponse response;
  const grpc::Status status =
      talvor3::Transfer::Stub(*channel).StringUpdate(&context, request, &response);
  if (!status.ok()) {
    absl::Status error = RpcError(status);
    ERRORF("[grpc][StringUpdate] sender to transfer: %s failed: %s", *addr, error.message());
    return error;
  }
  INFOF("[grpc][StringUpdate] response from transfer: %s,body: %s", *addr,
        AnswerRecord(response).dump());
  return absl::OkStatus();
}

namespace {

// What tells the two ThirdPart operations apart.
struct ThirdPartTarget {
  bool gray;
  std::string_view tag;  // opens every log line
  std::string_view session_key;
  SuccessCounters counters;
  std::atomic<int64_t>& invalid_points;
};

const ThirdPartTarget kThirdPartMain{
    false,
    "[grpc][ThirdPartUpdate]",
    "SessionId",
    {ThirdPartSuccessNum, ThirdPartCurrentLatency, ThirdPartMaxLatency},
    ThirdPartInvalidPoints};
const ThirdPartTarget kThirdPartGray{
    true,
    "[grpc][ThirdPartGaryUpload]",
    "SessionID",
    {ThirdPartGraySuccessNum, ThirdPartGrayCurrentLatency, ThirdPartGrayMaxLatency},
    ThirdPartGrayInvalidPoints};

// Return codes of the main service's result; the gray one sets none.
constexpr int64_t kRetEmpty = 110104;
constexpr int64_t kRetAddr = 110105;
constexpr int64_t kRetDial = 110106;
constexpr int64_t kRetToken = 110107;
constexpr int64_t kRetSend = 110108;
constexpr int64_t kRetAllInvalid = 110109;

ThirdPartResult ThirdPartSend(const ThirdPartTarget& target, talvor3::TransferRequest& request,
                              int retry) {
  const int64_t n = request.metricvalues_size();
  ThirdPartResult out;
  ResultMap& result = out.result;
  result["Total"] = n;
  result[std::string(target.session_key)] = request.sessionid();
  result[target.gray ? "Invalid" : "Valid"] = int64_t{0};
  const auto fail = [&](absl::Status status, std::string message, int64_t ret_code) {
    result["Message"] = std::move(message);
    if (!target.gray) result["RetCode"] = ret_code;
    out.status = std::move(status);
    return out;
  };

  if (n == 0) {
    if (target.gray) return out;
    return fail(absl::OkStatus(), "empty point", kRetEmpty);
  }
  const std::shared_ptr<const core::GlobalConfig> config = core::Config();
  const std::optional<std::string> addr =
      target.gray ? InstanceAddr(naming::kTransferGrayName) : MainAddr(*config);
  if (!addr) {
    if (target.gray) {
      ERRORF("[grpc][ThirdPartGaryUpload] get transfer addr from zk failed");
    } else {
      ERRORF("[grpc][ThirdPartUpdate] get transfer addr from zk failed:");
    }
    return fail(absl::UnavailableError(target.gray ? kGrayAddrFailed : kAddrFailed), kAddrFailed,
                kRetAddr);
  }
  absl::StatusOr<std::shared_ptr<grpc::Channel>> channel = DialFresh(*addr);
  if (!channel.ok()) {
    ERRORF("%s connection to transfer %s failed: %s", target.tag, *addr,
           channel.status().message());
    return fail(channel.status(), std::string(channel.status().message()), kRetDial);
  }
  grpc::ClientContext context;
  SetDeadline(context, *config);
  if (request.ip().empty()) request.set_ip(config->Ip);
  if (request.sessionid().empty()) request.set_sessionid(util::NewUuid());
  if (request.token().empty()) {
    ERRORF("%s Third part request token is empty", target.tag);
    return fail(absl::InvalidArgumentError(kTokenEmpty), kTokenEmpty, kRetToken);
  }
  if (retry == 0) {
    INFOF("%s request to transfer: %s,body: %s", target.tag, *addr, ToLogText(request));
  }
  talvor3::TransferResponse response;
  const grpc::Status status =
      talvor3::Transfer::Stub(*channel).Update(&context, request, &response);
  if (!status.ok()) {
    absl::Status error = RpcError(status);
    ERRORF("%s sender to transfer: %s failed: %s", target.tag, *addr, error.message());
    return fail(error, std::string(error.message()), kRetSend);
  }
  target.counters.Record(n, response.latency());
  INFOF("%s response from transfer: %s,body: %s", target.tag, *addr, AnswerRecord(response).dump());

  const int64_t invalid = response.invalid();
  if (invalid < 1) {
    result["Valid"] = n;
    return out;
  }
  target.invalid_points.store(invalid);
  result["Invalid"] = invalid;
  if (invalid == n) {
    // The main service reports the samples it sent, the gray one the answer's total.
    std::string message = absl::StrFormat("points total:%d,invalid num:%d",
                                          target.gray ? response.total() : n, invalid);
    return fail(absl::InvalidArgumentError(message), message, kRetAllInvalid);
  }
  result["Valid"] = n - invalid;
  result["Message"] = absl::StrFormat("points total:%d,invalid num:%d", response.total(), invalid);
  return out;
}

}  // namespace

ThirdPartResult ThirdPartUpload(talvor3::TransferRequest& request, int retry) {
  return ThirdPartSend(kThirdPartMain, request, retry);
}

ThirdPartResult ThirdPartGaryUpload(talvor3::TransferRequest& request, int retry) {
  return ThirdPartSend(kThirdPartGray, request, retry);
}

}  // namespace agent::delivery
