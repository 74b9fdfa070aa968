#include "standin/registrar.h"

#include <zookeeper/zookeeper.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "name_node.pb.h"
#include "util/time_source.h"

namespace agent::standin {
namespace {

using std::chrono::milliseconds;

// Asked of the server, which bounds it by its tick time (2 to 20 ticks). Short, so that the
// nodes of a killed stand-in vanish soon.
constexpr int kSessionTimeoutMs = 6000;
constexpr milliseconds kPoll{100};

void Quiet(const char* /*message*/) {}

absl::Status ClientError(std::string_view what, std::string_view path, int rc) {
  return absl::UnavailableError(absl::StrFormat("%s %s: %s", what, path, zerror(rc)));
}

// `path` and its missing parents, without data; existing nodes are kept.
absl::Status CreatePath(zhandle_t* zh, std::string_view path) {
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string prefix(path.substr(0, slash));
    const int rc = zoo_create(zh, prefix.c_str(), nullptr, -1, &ZOO_OPEN_ACL_UNSAFE, 0, nullptr, 0);
    if (rc != ZOK && rc != ZNODEEXISTS) return ClientError("create", prefix, rc);
    if (slash == std::string_view::npos) return absl::OkStatus();
  }
}

}  // namespace

Registrar::Registrar(Registration registration, Reporter report)
    : registration_(std::move(registration)), report_(std::move(report)) {
  thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

Registrar::~Registrar() {
  thread_.request_stop();
  thread_.join();
}

std::optional<ZkSession> Registrar::session() const {
  std::lock_guard lock(mu_);
  if (zh_ == nullptr) return std::nullopt;
  const clientid_t* id = zoo_client_id(zh_);
  return ZkSession{id->client_id, std::string(id->passwd, sizeof id->passwd)};
}

absl::Status Registrar::RegisterAll(zhandle_t* zh) {
  namenode::NameNodeContent content;
  content.set_ip(registration_.ip);
  content.set_port(registration_.port);
  const std::string data = content.SerializeAsString();
  const int len = static_cast<int>(data.size());
  for (const std::string& path : registration_.paths) {
    if (absl::Status status = CreatePath(zh, path); !status.ok()) return status;
    const std::string node = absl::StrFormat("%s/%s", path, registration_.node_name);
    int rc = zoo_create(zh, node.c_str(), data.data(), len, &ZOO_OPEN_ACL_UNSAFE, ZOO_EPHEMERAL,
                        nullptr, 0);
    if (rc == ZNODEEXISTS) {
      // Left by an earlier process under this name whose session has not expired yet, or by this
      // session when an earlier attempt lost its answer.
      rc = zoo_delete(zh, node.c_str(), -1);
      if (rc != ZOK && rc != ZNONODE) return ClientError("replace", node, rc);
      rc = zoo_create(zh, node.c_str(), data.data(), len, &ZOO_OPEN_ACL_UNSAFE, ZOO_EPHEMERAL,
                      nullptr, 0);
    }
    if (rc != ZOK) return ClientError("create", node, rc);
  }
  return absl::OkStatus();
}

void Registrar::Run(std::stop_token stop) {
  const std::string nodes =
      absl::StrJoin(registration_.paths, ", ", [this](std::string* out, const std::string& p) {
        absl::StrAppend(out, p, "/", registration_.node_name);
      });
  while (!stop.stop_requested()) {
    zhandle_t* zh = zookeeper_init2(registration_.zk.c_str(), nullptr, kSessionTimeoutMs, nullptr,
                                    nullptr, 0, &Quiet);
    if (zh == nullptr) {
      report_(absl::StrFormat("ZooKeeper %s: no session: %s", registration_.zk, strerror(errno)));
      util::SystemTime().SleepFor(std::chrono::seconds(5), stop);
      continue;
    }
    {
      std::lock_guard lock(mu_);
      zh_ = zh;
    }
    const auto started = std::chrono::steady_clock::now();
    bool registered = false;
    bool said_waiting = false;
    std::string last_error;
    int state = 0;
    while (util::SystemTime().SleepFor(kPoll, stop)) {
      state = zoo_state(zh);
      if (state == ZOO_EXPIRED_SESSION_STATE || state == ZOO_AUTH_FAILED_STATE) break;
      if (registered) continue;
      if (state != ZOO_CONNECTED_STATE) {
        if (!said_waiting &&
            std::chrono::steady_clock::now() - started > std::chrono::seconds(10)) {
          report_(
              absl::StrFormat("ZooKeeper %s: not connected yet, still trying", registration_.zk));
          said_waiting = true;
        }
        continue;
      }
      if (absl::Status status = RegisterAll(zh); !status.ok()) {
        // Retried at the next poll; said once per distinct error.
        if (std::string error(status.message()); error != last_error) {
          report_(absl::StrFormat("ZooKeeper %s: %s", registration_.zk, error));
          last_error = std::move(error);
        }
        continue;
      }
      registered = true;
      ++registrations_;
      report_(
          absl::StrFormat("registered %s at %s:%d", nodes, registration_.ip, registration_.port));
    }
    if (state == ZOO_EXPIRED_SESSION_STATE) {
      report_("ZooKeeper session expired; registering again");
    } else if (state == ZOO_AUTH_FAILED_STATE) {
      report_("ZooKeeper authentication failed; trying a new session");
    }
    {
      std::lock_guard lock(mu_);
      zh_ = nullptr;
    }
    zookeeper_close(zh);
    util::SystemTime().SleepFor(std::chrono::seconds(1), stop);
  }
}

}  // namespace agent::standin
