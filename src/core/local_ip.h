// Local address discovery: the address this host uses, for a configuration whose `ip` holds none.
//
// The SSH daemon's configured listen address comes first, when it is a private IPv4 address;
// otherwise the local end of a TCP connection to one of the ZooKeeper servers (`zk`). The address
// found is written into `ip` of the current configuration.
//
// Thread-safe; discovery keeps no state beyond what it was given. Its waits are on the time source,
// cut short by a stop request.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "core/config.h"
#include "util/time_source.h"

namespace agent::core {

// Connects over TCP to `address` ("host:port") within `timeout` and returns the connection's local
// address (without port or brackets), closing the connection.
absl::StatusOr<std::string> DialLocalAddr(std::string_view address,
                                          std::chrono::milliseconds timeout);

struct LocalIpOptions {
  std::string sshd_config = "/etc/ssh/sshd_config";
  std::function<absl::StatusOr<std::string>(std::string_view, std::chrono::milliseconds)> dial =
      DialLocalAddr;
  int attempts = 10;  // per ZooKeeper server
  std::chrono::milliseconds dial_timeout = std::chrono::seconds(10);
};

// The SSH daemon's first usable "ListenAddress <address>" line (exact case, one blank, an address
// checkAddr accepts), with an IPv4-mapped address given as its dotted quad. Nothing when there is
// none or the file cannot be read (logged).
std::optional<std::string> getSSHAddr(const std::string& sshd_config);

// A usable listen address: a valid IP address text, neither 0.0.0.0 nor ::, that isPriviteIP
// accepts.
bool checkAddr(std::string_view addr);

// A private IPv4 address (10/8, 172.16/12, 192.168/16; also IPv4-mapped); loopback, link-local
// and every other IPv6 address are not.
bool isPriviteIP(std::string_view ip);

// Discovery into one configuration store, pausing on one time source; both must outlive it.
class LocalIpDiscovery {
 public:
  // The pause after each failed dial.
  static constexpr std::chrono::seconds kRetryPause{6};
  // When the one later look runs, after start-up.
  static constexpr std::chrono::seconds kAgainAfter{600};

  LocalIpDiscovery(ConfigStore& config, util::TimeSource& time, LocalIpOptions options = {});

  // Finds the local address and stores it in `ip`: first from the SSH configuration, then by
  // dialling each `zk` entry in order, `attempts` times with a pause after each failure. `flag` is
  // true at start-up (the success line then goes to the diagnostic log, else to the agent log).
  // When every entry fails, writes the fatal line to the diagnostic log and returns the error;
  // `ip` is left as it was. A stop request ends discovery at the next pause with a cancelled
  // status.
  absl::StatusOr<std::string> InitLocalIp(bool flag, std::stop_token stop = {});

  // The one later look, kAgainAfter from now: InitLocalIp(false), with the current address kept
  // (and an ERROR line) when every ZooKeeper server is unreachable. Returns early when stopped.
  void ResolveLocalIpAgain(std::stop_token stop);

 private:
  void StoreIp(const std::string& ip);

  ConfigStore& config_;
  util::TimeSource& time_;
  const LocalIpOptions options_;
};

}  // namespace agent::core
