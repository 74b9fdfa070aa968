// The stand-in program's HTTP server on 127.0.0.1: plugin scripts for download, the statistics
// page and the transfer-mode switch.
//
//   GET  /                                    these routes, as text
//   GET  /<script name>                       a file of the scripts folder (names with "/" or ".."
//                                             are refused with 403; a missing file is 404)
//   GET  /stats                               the statistics, JSON
//   POST /control/transfer?mode=ok|fail|stall  switches the transfer service's mode
//
// Thread-safe; requests are served on the server's own threads until Stop or destruction.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace httplib {
class Server;
}

namespace agent::standin {

struct HttpRoutes {
  std::string scripts_dir;  // empty: no scripts
  std::function<std::string()> stats;
  // Switches the mode; an error for an unknown mode name.
  std::function<absl::Status(std::string_view mode)> set_transfer_mode;
};

class HttpServer {
 public:
  // Listens on 127.0.0.1:`port` (0: a port the system picks).
  static absl::StatusOr<std::unique_ptr<HttpServer>> Start(int port, HttpRoutes routes);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>/", the download prefix of the scripts.
  std::string prefix() const;
  // Stops listening and waits for the server's thread. Idempotent.
  void Stop();

 private:
  HttpServer(std::unique_ptr<httplib::Server> server, HttpRoutes routes);

  std::unique_ptr<httplib::Server> server_;
  const HttpRoutes routes_;
  int port_ = 0;
  std::atomic<bool> ended_ = false;  // the server's loop returned
  std::thread thread_;
};

}  // namespace agent::standin
