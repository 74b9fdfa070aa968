// The local HTTP API: two main listeners (the host's own address and 127.0.0.1, on the same
// port) serving one route table, behind a recovery guard.
//
// Handlers are thread-safe: every request builds its own answer, and the routes that change the
// configuration publish a whole new snapshot. The servers are owned by StartHttp, which never
// returns while they serve.
#pragma once

#include <string_view>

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

// Serves the API while `http.enabled` is set; returns at once when it is not. A listener that
// cannot be opened, or that stops serving, ends the process with status 1.
void StartHttp();

}  // namespace agent::api
