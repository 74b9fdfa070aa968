// The local HTTP API: two main listeners (the host's own address and 127.0.0.1, on the same
// port) serving one route table, behind a recovery guard.
//
// Handlers are thread-safe: every request builds its own answer, and the routes that change the
// configuration publish a whole new snapshot. The servers belong to the tasks that serve them.
#pragma once

#include <string_view>

#include "absl/status/status.h"
#include "util/task_group.h"

namespace httplib {
class Server;
}

namespace agent::api {

// An exception that escapes a handler is written with a stack trace to standard error and
// answered with status 500; the server goes on. Unknown paths and methods get a plain 404.
void InstallRecoveryGuard(httplib::Server& server);

// Whether a peer address (as the server reports it) is on this host's loopback network.
bool IsLoopbackPeer(std::string_view peer);

// The guard, the profiling routes and every route of the main table.
void InstallRoutes(httplib::Server& server);

// With `http.enabled` set: binds both listeners on the caller's thread and serves each in a task
// of `tasks`; does nothing otherwise. A listener that cannot be bound is an error ("listen tcp
// <ip>:<port>: <reason>") and nothing serves; a listener that stops serving before its task is
// stopped ends the process with status 1.
absl::Status StartHttp(util::TaskGroup& tasks);

}  // namespace agent::api
