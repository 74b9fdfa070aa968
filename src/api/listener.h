// What every HTTP listener of the agent shares: the recovery guard, the body cap, the refusals
// made before routing, the profiling routes, and the socket and connection settings. Stateless;
// thread-safe.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "api/reply.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace agent::api {

// Request bodies above this are refused with 413 on every listener.
inline constexpr size_t kMaxBodyBytes = size_t{8} << 20;

// An exception that escapes a handler is written with a stack trace to standard error and
// answered with status 500; the server goes on. Unknown paths and methods get a plain 404, a
// body over the cap a plain 413.
void InstallRecoveryGuard(httplib::Server& server);

// Whether a peer address (as the server reports it) is on this host's loopback network.
bool IsLoopbackPeer(std::string_view peer);

// The answer to a request that is refused before routing, or nothing: a body without a length
// (411: a chunked body would be read whole, past the 8-MiB cap), and profiling asked by a peer
// on another host (403: profiles are costly and show the agent's insides).
std::optional<Reply> RefuseBeforeRouting(const httplib::Request& req);

// What every listener serves before its own routes: the recovery guard, the body cap and the
// refusals above, and the profiling routes.
void InstallCommonRoutes(httplib::Server& server);

void SendReply(httplib::Response& res, const Reply& reply);

// The request body, or why it could not be read whole.
using Body = absl::StatusOr<std::string>;
// Registers POST `path`, answered by `handle` with the body as it was read; a body over the cap
// is answered 413 without it.
void PostWithBody(httplib::Server& server, const std::string& path,
                  std::function<Reply(const Body&)> handle);

// A server with the socket and connection settings every listener shares, its routes added by
// `install`; its connection threads are named `name`.
std::unique_ptr<httplib::Server> NewListener(std::string_view name,
                                             const std::function<void(httplib::Server&)>& install);

// Binds `server` to ip:port, a port of 0 to one the kernel picks, and answers the port bound; the
// error reads "listen tcp <ip>:<port>: <reason>".
absl::StatusOr<int> BindListener(httplib::Server& server, const std::string& ip, int port);

// Serves a bound `server` on the calling thread until `stop` is requested (true) or serving fails
// (false). The requests being answered when the stop comes are finished first.
bool ServeUntilStopped(httplib::Server& server, std::stop_token stop);

}  // namespace agent::api
