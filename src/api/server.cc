#include "api/server.h"

#include <execinfo.h>
#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "absl/debugging/symbolize.h"
#include "absl/strings/ascii.h"
#include "absl/strings/str_format.h"
#include "absl/time/time.h"
#include "api/bare_metal.h"
#include "api/profiling.h"
#include "api/push.h"
#include "api/reply.h"
#include "api/stats.h"
#include "collect/catalogue.h"
#include "core/agent_info.h"
#include "core/config.h"
#include "core/diag_log.h"
#include "core/logger.h"
#include "host/cpu.h"
#include "host/diskio.h"
#include "util/on_demand_pool.h"
#include "util/prometheus.h"
#include "util/status_macros.h"

namespace agent::api {
namespace {

using util::Json;

// How long a connection thread with nothing to do waits before it ends.
constexpr std::chrono::seconds kIdleThreadLife{10};
// Connections served at once per listener; past it they wait for a thread to end.
constexpr size_t kMaxConnectionThreads = 256;

constexpr std::string_view kPrometheusContentType = "text/plain; version=0.0.4; charset=utf-8";

Reply TooLarge() {
  return TextReply(absl::StrFormat("request body too large: the limit is %d bytes", kMaxBodyBytes),
                   413);
}

// One report per failure, in a single write so concurrent reports do not interleave.
void ReportRecovered(const httplib::Request& req, std::string_view what) {
  void* frames[64];
  const int depth = backtrace(frames, 64);
  std::string report =
      absl::StrFormat("[Recovery] panic recovered: %s %s: %s\n", req.method, req.path, what);
  for (int i = 0; i < depth; ++i) {
    char symbol[512];
    const char* name = absl::Symbolize(frames[i], symbol, sizeof symbol) ? symbol : "?";
    absl::StrAppendFormat(&report, "\t%p %s\n", frames[i], name);
  }
  // Standard error is fatal.log once start-up is done; a short write loses only this report.
  [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, report.data(), report.size());
}

Json SortedObject(const std::map<std::string_view, std::string_view>& entries) {
  Json object = Json::object();
  for (const auto& [key, value] : entries) object[std::string(key)] = value;
  return object;
}

const std::map<std::string_view, std::string_view> kRouteListing = {
    {"/api/config", "查看配置文件"},
    {"/api/collect", "查看所有的监控项"},
    {"/api/metrics", "获取监控数据"},
    {"/api/update", "上传监控数据"},
    {"/api/upload", "上传监控数据(新)"},
    {"/api/stats", "查看统计信息"},
    {"/api/version", "查看版本信息"},
    {"/api/reload", "重新加载配置"},
    {"/api/cache", "缓存查询"},
    {"/debug/pprof", "pprof性能检测"},
    {"/debug/transfer", "用于配置动态修改调试"},
    {"/debug/zk", "用于配置动态修改zk地址"},
};

Reply Version() {
  return JsonReply(SortedObject(
      {{"commitNo", core::kCommit}, {"status", "running"}, {"version", core::kVersion}}));
}

// A failed load keeps the running configuration and logger: a reload must never end the agent.
Reply Reload() {
  if (absl::Status loaded = core::LoadConfig(core::ConfigFile(), /*announce=*/true); !loaded.ok()) {
    ERRORF("[http][router] reload config failed: %s", loaded.message());
    return TextReply(std::string(loaded.message()), 500);
  }
  INFOF("[http][router] reload config,set the loglevel to %s", core::Config()->Log->Loglevel);
  if (absl::Status status = core::InitLoggerFromConfig(); !status.ok()) {
    ERRORF("[http][router] reload logger failed: %s", status.message());
    return TextReply(std::string(status.message()), 500);
  }
  return TextReply("ok");
}

Json CpuUsageJson(const host::CpuUsage& u) {
  return Json{{"User", u.User},     {"Nice", u.Nice},  {"System", u.System},   {"Idle", u.Idle},
              {"Iowait", u.Iowait}, {"Irq", u.Irq},    {"SoftIrq", u.SoftIrq}, {"Steal", u.Steal},
              {"Guest", u.Guest},   {"Total", u.Total}};
}

Json ProcStatJson(const std::optional<host::ProcStat>& stat) {
  if (!stat) return nullptr;
  Json cpus = Json::object();
  for (const auto& [name, usage] : stat->Cpus) cpus[name] = CpuUsageJson(usage);
  return Json{{"Cpus", std::move(cpus)},
              {"Ctxt", stat->Ctxt},
              {"Processes", stat->Processes},
              {"ProcsRunning", stat->ProcsRunning},
              {"ProcsBlocked", stat->ProcsBlocked}};
}

// RFC 3339 with as many fraction digits as needed, in local time, "Z" for a zero offset: the
// form Go gives a time in JSON.
std::string Rfc3339(std::chrono::system_clock::time_point t) {
  const absl::Time time = absl::FromChrono(t);
  const absl::TimeZone tz = absl::LocalTimeZone();
  if (tz.At(time).offset == 0) return absl::FormatTime("%Y-%m-%dT%H:%M:%E*SZ", time, tz);
  return absl::FormatTime(absl::RFC3339_full, time, tz);
}

Json DiskStatsJson(const host::DiskStats& d) {
  return Json{{"Major", d.Major},
              {"Minor", d.Minor},
              {"Device", d.Device},
              {"ReadRequests", d.ReadRequests},
              {"ReadMerged", d.ReadMerged},
              {"ReadSectors", d.ReadSectors},
              {"MsecRead", d.MsecRead},
              {"WriteRequests", d.WriteRequests},
              {"WriteMerged", d.WriteMerged},
              {"WriteSectors", d.WriteSectors},
              {"MsecWrite", d.MsecWrite},
              {"IosInProgress", d.IosInProgress},
              {"MsecTotal", d.MsecTotal},
              {"MsecWeightedTotal", d.MsecWeightedTotal},
              {"TS", Rfc3339(d.TS)}};
}

Reply Cache(std::string_view type) {
  if (type == "proc") {
    Json stats = Json::array();
    for (const std::optional<host::ProcStat>& stat : host::GetProcStats()) {
      stats.push_back(ProcStatJson(stat));
    }
    return JsonReply(stats);
  }
  if (type == "disk") {
    Json devices = Json::object();
    for (const auto& [device, stats] : host::GetDiskStats()) {
      devices[device] =
          Json::array({DiskStatsJson(stats.latest),
                       stats.previous ? DiskStatsJson(*stats.previous) : Json(nullptr)});
    }
    return JsonReply(devices);
  }
  return JsonReply("No this Map");
}

// The debug setters retarget where the agent's data and token go, so only a program on this
// host may use them, whichever listener it reached.
template <typename Edit>
void DebugSetter(const httplib::Request& req, httplib::Response& res, Edit edit) {
  if (!IsLoopbackPeer(req.remote_addr)) {
    SendReply(res,
              TextReply("forbidden: only programs on this host may change the configuration", 403));
    return;
  }
  const std::string addr = req.get_param_value("addr");
  core::WriteBackConfig([&](core::GlobalConfig& config) { edit(config, addr); });
  SendReply(res, JsonReply(addr));
}

// A listener that stops serving on its own leaves the agent without its API: end the process.
[[noreturn]] void EndAgent(std::string_view error) {
  core::DiagLog(absl::StrFormat("[ERROR][http][StartHttp] %s", error));
  if (std::shared_ptr<core::Logger> logger = core::Glogger()) logger->Flush();
  std::_Exit(1);
}

}  // namespace

void SendReply(httplib::Response& res, const Reply& reply) {
  res.status = reply.status;
  res.set_content(reply.body, reply.content_type.c_str());
}

bool IsLoopbackPeer(std::string_view peer) {
  return peer.starts_with("127.") || peer == "::1" || peer.starts_with("::ffff:127.");
}

void InstallRecoveryGuard(httplib::Server& server) {
  server.set_exception_handler(
      [](const httplib::Request& req, httplib::Response& res, std::exception_ptr failure) {
        std::string what = "unknown exception";
        try {
          std::rethrow_exception(failure);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        ReportRecovered(req, what);
        res.status = 500;
        res.body.clear();
      });
  server.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        if (res.status == 404) {
          res.set_content("404 page not found", std::string(kTextContentType).c_str());
        } else if (res.status == 413) {
          SendReply(res, TooLarge());
        } else {
          return httplib::Server::HandlerResponse::Unhandled;
        }
        return httplib::Server::HandlerResponse::Handled;
      }));
}

std::optional<Reply> RefuseBeforeRouting(const httplib::Request& req) {
  // The library caps bodies by their Content-Length only.
  if (absl::AsciiStrToLower(req.get_header_value("Transfer-Encoding")).find("chunked") !=
      std::string::npos) {
    return TextReply("length required: send the body with a Content-Length", 411);
  }
  if (req.path.starts_with("/debug/pprof") && !IsLoopbackPeer(req.remote_addr)) {
    return TextReply("forbidden: only programs on this host may profile the agent", 403);
  }
  return std::nullopt;
}

void InstallCommonRoutes(httplib::Server& server) {
  InstallRecoveryGuard(server);
  server.set_payload_max_length(kMaxBodyBytes);
  server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    const std::optional<Reply> refusal = RefuseBeforeRouting(req);
    if (!refusal) return httplib::Server::HandlerResponse::Unhandled;
    SendReply(res, *refusal);
    return httplib::Server::HandlerResponse::Handled;
  });
  InstallProfilingRoutes(server);
}

void PostWithBody(httplib::Server& server, const std::string& path,
                  std::function<Reply(const Body&)> handle) {
  server.Post(path, [handle = std::move(handle)](const httplib::Request&, httplib::Response& res,
                                                 const httplib::ContentReader& read) {
    std::string body;
    const bool whole = read([&](const char* data, size_t size) {
      body.append(data, size);
      return true;
    });
    if (whole) return SendReply(res, handle(body));
    // The library refused a Content-Length over the cap before reading anything.
    if (res.status == 413) return SendReply(res, TooLarge());
    SendReply(res, handle(absl::DataLossError("the request body ended early")));
  });
}

void InstallRoutes(httplib::Server& server) {
  InstallCommonRoutes(server);
  server.Get("/api", [](const httplib::Request&, httplib::Response& res) {
    SendReply(res, JsonReply(SortedObject(kRouteListing)));
  });
  server.Get("/api/config", [](const httplib::Request&, httplib::Response& res) {
    SendReply(res, JsonReply(core::ConfigToJson(*core::Config())));
  });
  server.Get("/api/collect", [](const httplib::Request&, httplib::Response& res) {
    SendReply(res, JsonReply(collect::MetricOverviewJson()));
  });
  server.Get("/api/metrics", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(util::DefaultRegistry().Render(), std::string(kPrometheusContentType).c_str());
  });
  server.Get("/api/version",
             [](const httplib::Request&, httplib::Response& res) { SendReply(res, Version()); });
  server.Get("/api/stats", [](const httplib::Request&, httplib::Response& res) {
    SendReply(res, JsonReply(setStatsuntime()));
  });
  server.Get("/api/reload",
             [](const httplib::Request&, httplib::Response& res) { SendReply(res, Reload()); });
  server.Get("/api/cache", [](const httplib::Request& req, httplib::Response& res) {
    SendReply(res, Cache(req.get_param_value("type")));
  });
  server.Post("/api/update", [](const httplib::Request& req, httplib::Response& res) {
    SendReply(res, Update(req.body));
  });
  PostWithBody(server, "/api/upload", [](const Body& body) {
    return body.ok() ? Upload(*body) : UploadUnreadable(std::string(body.status().message()));
  });
  server.Get("/debug/transfer", [](const httplib::Request& req, httplib::Response& res) {
    DebugSetter(req, res, [](core::GlobalConfig& config, const std::string& addr) {
      config.Transfer.mutate().Ns = addr;
    });
  });
  server.Get("/debug/zk", [](const httplib::Request& req, httplib::Response& res) {
    DebugSetter(req, res,
                [](core::GlobalConfig& config, const std::string& addr) { config.Zk = addr; });
  });
}

// Go's net/http serves each connection in a goroutine of its own; here a connection holds a
// thread for its life, so idle keep-alive connections are closed after the library's five seconds,
// and threads come and go with the connections (the library's fixed pool kept eight per listener
// asleep for a scrape a minute). The cap is for hostile clients, not for load: at eight, 100 idle
// and 20 slowly-sending connections kept every other request waiting for minutes (the HTTP drill).
class ConnectionThreads : public httplib::TaskQueue {
 public:
  explicit ConnectionThreads(std::string name)
      : pool_(std::move(name), kMaxConnectionThreads, kIdleThreadLife) {}
  void enqueue(std::function<void()> job) override { pool_.Enqueue(std::move(job)); }
  void shutdown() override { pool_.Shutdown(); }

 private:
  util::OnDemandPool pool_;
};

// The library's default socket options set SO_REUSEPORT, under which a second listener (or a
// second agent) binds the same address and port without error and steals connections; only
// SO_REUSEADDR is wanted.
std::unique_ptr<httplib::Server> NewListener(std::string_view name,
                                             const std::function<void(httplib::Server&)>& install) {
  auto server = std::make_unique<httplib::Server>();
  server->new_task_queue = [name = std::string(name)] {
    return new ConnectionThreads(name);
  };
  server->set_socket_options([](int sock) {
    const int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // The library writes headers and body separately; without TCP_NODELAY the body waits for the
  // client's delayed ACK, about 40 ms per answer.
  server->set_tcp_nodelay(true);
  server->set_keep_alive_max_count(std::numeric_limits<size_t>::max());
  install(*server);
  return server;
}

absl::Status BindListener(httplib::Server& server, const std::string& ip, int port) {
  if (server.bind_to_port(ip, port)) return absl::OkStatus();
  const int error = errno;
  const std::string what = absl::StrFormat("listen tcp %s:%d", ip, port);
  if (error == 0) return absl::UnavailableError(what + ": cannot bind");
  return absl::ErrnoToStatus(error, what);
}

absl::Status StartHttp(util::TaskGroup& tasks, std::string_view bare_metal_ip) {
  const std::shared_ptr<const core::GlobalConfig> config = core::Config();
  if (!config->Http->Enabled) return absl::OkStatus();
  const int port = static_cast<int>(config->Http->ListenPort);
  constexpr std::string_view kLoopbackIp = "127.0.0.1";
  struct Listener {
    std::string_view name;
    std::string ip;
    std::shared_ptr<httplib::Server> server;
  };
  Listener listeners[] = {
      {"http-host", config->Ip, NewListener("http-host", InstallRoutes)},
      {"http-loopback", std::string(kLoopbackIp), NewListener("http-loopback", InstallRoutes)}};
  // Both sockets are bound before either serves, so a collision is found here, at once.
  for (const Listener& listener : listeners) {
    RETURN_IF_ERROR(BindListener(*listener.server, listener.ip, port));
  }
  core::DiagLog(absl::StrFormat("[INFO][http][StartHttp] http listening %s:%d %s:%d", config->Ip,
                                port, kLoopbackIp, port));
  for (Listener& listener : listeners) {
    tasks.Start(listener.name,
                [server = std::move(listener.server),
                 addr = absl::StrFormat("%s:%d", listener.ip, port)](std::stop_token stop) {
                  std::stop_callback halt(stop, [&server] { server->stop(); });
                  server->listen_after_bind();
                  if (!stop.stop_requested())
                    EndAgent(absl::StrFormat("http: serving %s ended", addr));
                });
  }
  // The relay's failure is logged here with the host listener's address, as operators know it.
  tasks.Start("http-baremetal",
              [bare_metal_ip = std::string(bare_metal_ip), port,
               host_addr = absl::StrFormat("%s:%d", config->Ip, port)](std::stop_token stop) {
                const absl::Status served = startHttp4BareMetal(bare_metal_ip, port, stop);
                if (!served.ok()) {
                  ERRORF("[http][StartHttp] listen address: %s for BareMetal failed, err: %s",
                         host_addr, served.message());
                }
              });
  return absl::OkStatus();
}

}  // namespace agent::api
