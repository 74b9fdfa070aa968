// The HTTP CONNECT proxy a call to a target goes through, from the environment, as gRPC C++ 1.51
// chooses it. Stateless, thread-safe (the environment is read at each call).
//
// The proxy URL is the first of grpc_proxy, https_proxy, http_proxy that is set (lower-case names
// only); an empty value means no proxy. It must be http://[user:password@]host[:port] (the port
// defaults to 443, as gRPC resolves it; %XX is decoded before the user information is split
// off); anything else means no proxy. no_grpc_proxy, else
// no_proxy, lists comma-separated host suffixes (case ignored, blanks kept) reached directly. The
// tunnel is a CONNECT "host:port" HTTP/1.1 request, with Basic credentials when the URL has user
// information.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace agent::rpc {

struct ProxyRoute {
  std::string proxy;          // "host[:port]" to dial
  std::string server;         // "host:port" to ask the proxy for
  std::string authorization;  // the Proxy-Authorization value, empty without credentials
};

// Looks up an environment variable: nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> ProcessEnv(const char* name);

// The route to `target` ("host:port"), nullopt for a direct connection.
std::optional<ProxyRoute> ProxyFor(std::string_view target, const EnvLookup& env = ProcessEnv);

// The request that opens the tunnel, up to and including the empty line.
std::string ConnectRequest(const ProxyRoute& route, std::string_view user_agent);

}  // namespace agent::rpc
