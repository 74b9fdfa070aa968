// Design note. The map's lock covers only taking from and putting into idle lists: state checks,
// dialling and closing happen on the caller's thread outside it, so a slow dial never stalls the
// other borrowers. Closing is dropping the last reference; since a lent channel may have been
// copied into stubs, closing checks that nobody else holds it and reports the leak otherwise.
// Each channel gets a local subchannel pool: with gRPC's global pool, equal channels would share
// one subchannel and a pool of "connections" would be a single TCP connection.
#include "delivery/grpc_pool.h"

#include <time.h>

#include <algorithm>
#include <utility>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "core/logger.h"
#include "grpcpp/create_channel.h"
#include "grpcpp/security/credentials.h"
#include "grpcpp/support/channel_arguments.h"
#include "naming/name_container.h"
#include "util/hash_ring.h"
#include "util/status_macros.h"

namespace agent::delivery {
namespace {

std::string_view StateName(grpc_connectivity_state state) {
  switch (state) {
    case GRPC_CHANNEL_IDLE:
      return "IDLE";
    case GRPC_CHANNEL_CONNECTING:
      return "CONNECTING";
    case GRPC_CHANNEL_READY:
      return "READY";
    case GRPC_CHANNEL_TRANSIENT_FAILURE:
      return "TRANSIENT_FAILURE";
    case GRPC_CHANNEL_SHUTDOWN:
      return "SHUTDOWN";
  }
  return "INVALID_STATE";
}

bool Failed(grpc_connectivity_state state) {
  return state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN;
}

absl::StatusOr<std::shared_ptr<grpc::Channel>> Dial(std::string_view addr, bool pooled) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  if (pooled) args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  std::shared_ptr<grpc::Channel> channel =
      grpc::CreateCustomChannel(std::string(addr), grpc::InsecureChannelCredentials(), args);
  // A new channel is IDLE; gRPC hands out a failed stand-in when it cannot build one.
  if (channel->GetState(false) != GRPC_CHANNEL_IDLE) {
    return absl::InvalidArgumentError(absl::StrFormat("cannot create a channel to \"%s\"", addr));
  }
  return channel;
}

std::string LocalTimeText(int64_t unix_seconds) {
  const time_t t = static_cast<time_t>(unix_seconds);
  struct tm local;
  localtime_r(&t, &local);
  char text[32];
  const size_t n = strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(text, n);
}

}  // namespace

absl::StatusOr<std::shared_ptr<grpc::Channel>> DialFresh(std::string_view addr) {
  return Dial(addr, /*pooled=*/false);
}

GrpcConn::GrpcConn(std::shared_ptr<grpc::Channel> channel, std::string addr, int64_t time_stamp,
                   GrpcCache* cache)
    : C(std::move(channel)), addr_(std::move(addr)), time_stamp_(time_stamp), g_cache_(cache) {}

void GrpcConn::closeLogged(std::unique_ptr<GrpcConn> conn, std::string_view caller) {
  const long others = conn->C.use_count() - 1;
  conn->C.reset();
  if (others > 0) {
    ERRORF("[grpc][%s] grpcConn close err:%s, addr:%s\n", caller,
           absl::StrFormat("channel still held by %d other owner(s)", others), conn->addr_);
  }
}

void GrpcConn::Close(std::unique_ptr<GrpcConn> conn) {
  if (conn == nullptr) return;
  if (Failed(conn->C->GetState(false))) {
    closeLogged(std::move(conn), "Close");
    return;
  }
  GrpcCache* cache = conn->g_cache_;
  const std::string addr = conn->addr_;
  cache->RestoreConn(std::move(conn), addr);
}

ConnLease::ConnLease(std::unique_ptr<GrpcConn> conn, bool created, std::string used_addr)
    : conn_(std::move(conn)), created_(created), used_addr_(std::move(used_addr)) {}

ConnLease& ConnLease::operator=(ConnLease&& other) noexcept {
  if (this != &other) {
    GrpcConn::Close(std::move(conn_));
    conn_ = std::move(other.conn_);
    created_ = other.created_;
    used_addr_ = std::move(other.used_addr_);
  }
  return *this;
}

ConnLease::~ConnLease() { GrpcConn::Close(std::move(conn_)); }

GrpcCache::GrpcCache(const naming::NameContainer& names, const util::TimeSource& time)
    : names_(names), time_(time) {}

int64_t GrpcCache::now() const { return time_.UnixSeconds(); }

std::unique_ptr<GrpcConn> GrpcCache::takeIdle(const std::string* addr, std::string* used_addr) {
  std::unique_lock lock(mu_);
  auto it = addr != nullptr ? grpcCache.find(*addr)
                            : std::find_if(grpcCache.begin(), grpcCache.end(),
                                           [](const auto& entry) { return !entry.second.empty(); });
  if (it == grpcCache.end() || it->second.empty()) return nullptr;
  std::unique_ptr<GrpcConn> conn = std::move(it->second.front());
  it->second.pop_front();
  if (used_addr != nullptr) *used_addr = it->first;
  return conn;
}

std::unique_ptr<GrpcConn> GrpcCache::checkTaken(std::unique_ptr<GrpcConn> conn,
                                                bool log_not_ready) {
  if (conn == nullptr) return nullptr;
  const grpc_connectivity_state state = conn->C->GetState(false);
  if (Failed(state)) {
    ERRORF("[grpc][GetOneConn] grpcConn from pool is not available, addr:%s\n", conn->addr_);
    GrpcConn::closeLogged(std::move(conn), "GetOneConn");
    return nullptr;
  }
  if (log_not_ready && state != GRPC_CHANNEL_READY) {
    INFOF("[grpc][GetOneConn] status info,status:%s, addr:%s\n", StateName(state), conn->addr_);
  }
  return conn;
}

absl::StatusOr<std::unique_ptr<GrpcConn>> GrpcCache::newConn(std::string_view addr) {
  const int64_t made = now();
  absl::StatusOr<std::shared_ptr<grpc::Channel>> channel = Dial(addr, /*pooled=*/true);
  if (!channel.ok()) {
    ERRORF("[grpc][GetOneConn] new grpc connection error:%s, addr:%s\n",
           std::string(channel.status().message()), addr);
    return channel.status();
  }
  // Start connecting now, as a non-blocking dial does; the first call finds the work under way.
  (*channel)->GetState(true);
  std::unique_ptr<GrpcConn> conn(new GrpcConn(*std::move(channel), std::string(addr), made, this));
  mallocGrpcCache(addr);
  return conn;
}

absl::StatusOr<ConnLease> GrpcCache::GetOneConn(std::string_view addr) {
  std::string used_addr;
  std::unique_ptr<GrpcConn> conn =
      checkTaken(takeIdle(nullptr, &used_addr), /*log_not_ready=*/true);
  if (conn != nullptr) return ConnLease(std::move(conn), false, std::move(used_addr));
  ASSIGN_OR_RETURN(conn, newConn(addr));
  return ConnLease(std::move(conn), true, "");
}

absl::StatusOr<ConnLease> GrpcCache::GetOneHbsConn(std::string_view ip) {
  absl::StatusOr<std::set<std::string>> addrs = GetAllServiceAddr(names_, naming::kHeartbeatName);
  if (!addrs.ok()) {
    ERRORF("[grpc][GetOneHbsConn] get service addr failed, error:%s\n",
           std::string(addrs.status().message()));
    return addrs.status();
  }
  util::HashRing ring;
  for (const std::string& addr : *addrs) ring.Add(addr);
  absl::StatusOr<std::string> hbs_addr = ring.Get(ip);
  if (!hbs_addr.ok()) {
    ERRORF("[grpc][GetOneHbsConn] get hbs addr from hash ring failed: %s\n",
           std::string(hbs_addr.status().message()));
    return hbs_addr.status();
  }
  std::unique_ptr<GrpcConn> conn =
      checkTaken(takeIdle(&*hbs_addr, nullptr), /*log_not_ready=*/false);
  if (conn != nullptr) return ConnLease(std::move(conn), false, "");
  ASSIGN_OR_RETURN(conn, newConn(*hbs_addr));
  return ConnLease(std::move(conn), true, "");
}

void GrpcCache::RestoreConn(std::unique_ptr<GrpcConn> conn, std::string_view addr) {
  const int64_t back = now();
  {
    std::unique_lock lock(mu_);
    if (auto it = grpcCache.find(addr); it != grpcCache.end()) {
      conn->time_stamp_ = back;
      it->second.push_back(std::move(conn));
      return;
    }
  }
  GrpcConn::closeLogged(std::move(conn), "RestoreConn");
}

void GrpcCache::ClearConn(const std::vector<std::string>& addrs) {
  for (const std::string& addr : addrs) {
    std::deque<std::unique_ptr<GrpcConn>> idle;
    {
      std::unique_lock lock(mu_);
      auto node = grpcCache.extract(addr);
      if (node.empty()) continue;
      idle = std::move(node.mapped());
    }
    for (std::unique_ptr<GrpcConn>& conn : idle)
      GrpcConn::closeLogged(std::move(conn), "ClearConn");
  }
}

void GrpcCache::mallocGrpcCache(std::string_view addr) {
  std::unique_lock lock(mu_);
  grpcCache.try_emplace(std::string(addr));
}

void GrpcCache::ClearExpireConns(const std::string& name) {
  absl::StatusOr<std::set<std::string>> live = GetAllServiceAddr(names_, name);
  if (!live.ok()) {
    ERRORF("[ClearExpireConns] get all transfer addrs failed: %s\n",
           std::string(live.status().message()));
    return;
  }
  std::vector<std::string> expired;
  {
    std::shared_lock lock(mu_);
    for (const auto& [addr, idle] : grpcCache) {
      if (!live->contains(addr)) expired.push_back(addr);
    }
  }
  if (expired.empty()) return;
  INFOF("[grpc][ClearExpireConns] expire transfer nodes: [%s]\n", absl::StrJoin(expired, " "));
  ClearConn(expired);
}

std::map<std::string, int64_t> GrpcCache::GetConnNums() const {
  std::map<std::string, int64_t> nums;
  std::shared_lock lock(mu_);
  for (const auto& [addr, idle] : grpcCache) nums.emplace(addr, static_cast<int64_t>(idle.size()));
  return nums;
}

std::map<std::string, std::vector<std::string>> GrpcCache::GetConnInfo() const {
  std::map<std::string, std::vector<std::string>> info;
  std::shared_lock lock(mu_);
  for (const auto& [addr, idle] : grpcCache) {
    if (idle.empty()) continue;
    std::vector<std::string>& times = info[addr];
    for (const std::unique_ptr<GrpcConn>& conn : idle) {
      times.push_back(LocalTimeText(conn->time_stamp_));
    }
  }
  return info;
}

absl::StatusOr<std::set<std::string>> GetAllServiceAddr(const naming::NameContainer& names,
                                                        std::string_view name) {
  ASSIGN_OR_RETURN(std::vector<naming::Instance> instances, names.GetNameBatch(name));
  std::set<std::string> addrs;
  for (const naming::Instance& instance : instances) {
    addrs.insert(absl::StrCat(instance.ip, ":", instance.port));
  }
  return addrs;
}

}  // namespace agent::delivery
