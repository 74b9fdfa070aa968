// The stand-in's name nodes in ZooKeeper: under each service path one ephemeral child node whose
// data is a NameNodeContent record with the stand-in's address. Missing paths are created with
// their parents as persistent nodes. The nodes live as long as the session: closing it (at
// destruction) removes them at once, and one that expires (the process was stopped or cut off
// for longer than the session time-out) takes them along; the registrar then opens a new session
// and registers again. A node of the same name left by an earlier process is replaced.
//
// Thread-safe. A thread of its own does all ZooKeeper work, polling the session's state.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "standin/say.h"

struct _zhandle;  // the C client's session handle

namespace agent::standin {

struct Registration {
  std::string zk;                  // servers, host:port joined by ","
  std::vector<std::string> paths;  // service paths
  std::string node_name;
  std::string ip;
  uint32_t port = 0;
};

// What identifies a session to the server; another client presenting it takes it over.
struct ZkSession {
  int64_t id = 0;
  std::string password;
};

class Registrar {
 public:
  // Starts registering in the background.
  Registrar(Registration registration, Reporter report);
  // Closes the session: the nodes are gone when this returns.
  ~Registrar();
  Registrar(const Registrar&) = delete;
  Registrar& operator=(const Registrar&) = delete;

  // How many times all nodes were registered: 1 after the first session, one more after each
  // expiry.
  int registrations() const { return registrations_.load(); }
  // The current session; nothing between sessions.
  std::optional<ZkSession> session() const;

 private:
  void Run(std::stop_token stop);
  // Creates the paths and this stand-in's nodes on a connected session.
  absl::Status RegisterAll(_zhandle* zh);

  const Registration registration_;
  const Reporter report_;
  std::atomic<int> registrations_ = 0;
  mutable std::mutex mu_;  // guards zh_ against the session's close
  _zhandle* zh_ = nullptr;
  std::jthread thread_;  // last: stops before the rest goes
};

}  // namespace agent::standin
