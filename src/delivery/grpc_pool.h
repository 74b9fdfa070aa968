// Pools of gRPC client channels to the transfer and heartbeat services, keyed by "ip:port".
//
// A pool lends one idle channel per remote call and takes it back afterwards, so successive calls
// reuse an open HTTP/2 connection. Each pooled channel is its own TCP connection (a local
// subchannel pool), dialled plaintext, without a proxy and without blocking. A channel found in
// TRANSIENT_FAILURE or SHUTDOWN is closed instead of being lent or kept; addresses that left the
// name service are pruned every 1800 s (ClearExpireConns).
//
// Thread-safe: one reader/writer lock guards the map and its idle lists and is never held while
// dialling, closing or calling. A lent connection belongs to its borrower alone until hand-back.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "grpcpp/channel.h"

namespace agent::delivery {

class GrpcCache;

// One pooled channel.
class GrpcConn {
 public:
  const std::shared_ptr<grpc::Channel>& channel() const { return C; }
  const std::string& addr() const { return addr_; }
  // Hand-back time (Unix seconds): set at dialling, renewed at every return to an idle list.
  int64_t timeStamp() const { return time_stamp_; }

  // Ends a loan: closes a channel in a failed state, otherwise returns it to its pool
  // (RestoreConn), which closes it when its address was cleared meanwhile.
  static void Close(std::unique_ptr<GrpcConn> conn);

 private:
  friend class GrpcCache;
  std::shared_ptr<grpc::Channel> C;
  std::string addr_;
  int64_t time_stamp_ = 0;
  GrpcCache* g_cache_ = nullptr;
};

// A loan that hands its connection back (GrpcConn::Close) when it goes out of scope, on every path.
class ConnLease {
 public:
  ConnLease() = default;
  ConnLease(std::unique_ptr<GrpcConn> conn, bool created, std::string used_addr);
  ConnLease(ConnLease&&) noexcept = default;
  ConnLease& operator=(ConnLease&&) noexcept;
  ~ConnLease();

  GrpcConn* operator->() const { return conn_.get(); }
  // True when the pool dialled a new connection for this loan.
  bool created() const { return created_; }
  // The address of the pooled connection lent, empty when a new one was dialled.
  const std::string& usedAddr() const { return used_addr_; }

 private:
  std::unique_ptr<GrpcConn> conn_;
  bool created_ = false;
  std::string used_addr_;
};

class GrpcCache {
 public:
  // Lends any idle connection, whatever its address, else dials `addr`.
  absl::StatusOr<ConnLease> GetOneConn(std::string_view addr);
  // Chooses the heartbeat server for `ip` on the consistent-hash ring of the current "heartbeatns"
  // instances and lends a connection to it.
  absl::StatusOr<ConnLease> GetOneHbsConn(std::string_view ip);
  void RestoreConn(std::unique_ptr<GrpcConn> conn, std::string_view addr);
  // Forgets the addresses and closes their idle connections; loans are closed at hand-back.
  void ClearConn(const std::vector<std::string>& addrs);
  // Every 1800 s, clears the addresses that the name service no longer lists under `name`.
  void ClearExpireConns(std::string name, std::stop_token stop);

  // Idle connections per address, empty lists included.
  std::map<std::string, int64_t> GetConnNums() const;
  // Hand-back times ("2006-01-02 15:04:05", local) per address with idle connections.
  std::map<std::string, std::vector<std::string>> GetConnInfo() const;

 private:
  void mallocGrpcCache(std::string_view addr);

  mutable std::shared_mutex mu_;
  std::map<std::string, std::vector<std::unique_ptr<GrpcConn>>, std::less<>> grpcCache;
};

// The current "ip:port" addresses of a short service name.
absl::StatusOr<std::set<std::string>> GetAllServiceAddr(std::string_view name);

// The process-wide pools.
GrpcCache& GGrpcCache();
GrpcCache& HbsGrpcCache();

}  // namespace agent::delivery
