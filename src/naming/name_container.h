// Service names resolved through ZooKeeper: each service path holds one child node per server
// instance, whose data is a NameNodeContent record (ip and port). The container keeps the current
// instances of each short name ("transferns", "heartbeatns", "transfergray") in memory, fresh
// through one-shot child watches and a 300-second refresh.
//
// Thread-safe: lookups hold the container's lock shared, SetNameBatch holds it exclusively, so a
// lookup sees the old or the new list of a short name, never a mix. No lock is held across a
// ZooKeeper call.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "name_node.pb.h"

namespace agent::naming {

inline constexpr std::string_view kTransferName = "transferns";
inline constexpr std::string_view kHeartbeatName = "heartbeatns";
inline constexpr std::string_view kTransferGrayName = "transfergray";

// One server instance as the delivery code dials it.
struct Instance {
  std::string ip;
  uint32_t port = 0;
};

class NameContainer {
 public:
  // One instance of `short_name`, picked uniformly at random. Errors: "shortname to zk node empty"
  // (never fetched), "shortname length to zk node empty" (no instances), "no full name",
  // "no name node".
  absl::StatusOr<Instance> GetName(std::string_view short_name) const;
  // All current instances of `short_name`, in the order ZooKeeper listed them; the same first two
  // errors as GetName.
  absl::StatusOr<std::vector<Instance>> GetNameBatch(std::string_view short_name) const;
  // Replaces the list of `short_name` with `names` (full node paths) and their `records`.
  void SetNameBatch(std::string_view short_name, const std::vector<std::string>& names,
                    const std::vector<namenode::NameNodeContent>& records);

  // Reads `path` with a one-shot child watch; when the watch fires, reads it again (and so on until
  // a read fails).
  absl::Status FetchZkName(std::string_view conn_str, std::string_view short_name,
                           std::string_view path);
  // Reads `path` once, without a watch.
  absl::Status FetchZkListName(std::string_view conn_str, std::string_view short_name,
                               std::string_view path);

  // The content, for log lines and debug views.
  std::string DebugString() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, namenode::NameNodeContent, std::less<>> map_nnc_;     // full name -> record
  std::map<std::string, std::vector<std::string>, std::less<>> map_names_;  // short -> full names
};

// The process-wide container (`nameContainer`).
NameContainer& GetNameContainer();

// GetName on the process-wide container; logs the error at ERROR and answers nothing on failure.
std::optional<Instance> GetInstance(std::string_view short_name);

// Builds the short-name map from the current configuration, resolves every name once (three
// attempts each, synchronously) and starts the 300-second refresh task. Called once by start-up.
void InitNameService();

}  // namespace agent::naming
