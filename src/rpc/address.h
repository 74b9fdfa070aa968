// Service addresses as gRPC C++ 1.51 reads and resolves them ("host:port", the host an IPv4 or
// IPv6 literal or a name), and the forms its error texts give them. Stateless, thread-safe;
// Resolve may block in the system resolver for a name.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"

namespace agent::rpc {

// "[v6]:port", "[v6]", "host:port", "host", or a bare IPv6 literal (more than one colon, no
// port). False when brackets do not close or something follows them but ":port".
bool SplitHostPort(std::string_view target, std::string* host, std::string* port);

// One address to connect to.
struct Endpoint {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// "ipv4:127.0.0.1:80", "ipv6:%5B::1%5D:80": how gRPC names an address in its texts.
std::string EndpointText(const Endpoint& endpoint);

// The addresses of `target`, in the order they are tried. A literal without port gets port 0 and
// one with a port beyond 16 bits wraps, as gRPC 1.51 does; a name without port gets 443. Errors
// carry gRPC's text: "DNS resolution failed for <target>: ...".
absl::StatusOr<std::vector<Endpoint>> Resolve(std::string_view target,
                                              std::string_view default_port = "443");

}  // namespace agent::rpc
