// gRPC resolves names with c-ares, which this library does not link: getaddrinfo answers from the
// same /etc/hosts and servers, and its failures are given c-ares's words for the same cause.
#include "rpc/address.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cstring>
#include <memory>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"

namespace agent::rpc {
namespace {

// gRPC reads a literal's port with atoi into 16 bits: "http" is 0, 99999 is 34463.
uint16_t LiteralPort(std::string_view port) {
  uint32_t value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') break;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  return static_cast<uint16_t>(value);
}

bool ParseLiteral(const std::string& host, uint16_t port, Endpoint* out) {
  in_addr v4;
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&out->addr);
    sin->sin_family = AF_INET;
    sin->sin_addr = v4;
    sin->sin_port = htons(port);
    out->len = sizeof(sockaddr_in);
    return true;
  }
  in6_addr v6;
  // A zone ("%eth0") is not accepted here; the agent's addresses have none.
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out->addr);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_addr = v6;
    sin6->sin6_port = htons(port);
    out->len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

// gRPC dials an IPv4-mapped IPv6 address as IPv4, and names it so.
Endpoint Unmapped(const Endpoint& endpoint) {
  if (endpoint.addr.ss_family != AF_INET6) return endpoint;
  const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&endpoint.addr);
  if (!IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr)) return endpoint;
  Endpoint v4;
  auto* sin = reinterpret_cast<sockaddr_in*>(&v4.addr);
  sin->sin_family = AF_INET;
  sin->sin_port = sin6->sin6_port;
  std::memcpy(&sin->sin_addr, &sin6->sin6_addr.s6_addr[12], 4);
  v4.len = sizeof(sockaddr_in);
  return v4;
}

std::string CaresText(int gai_error) {
  switch (gai_error) {
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
      return "Domain name not found";
    case EAI_AGAIN:
      return "Timeout while contacting DNS servers";
    case EAI_FAIL:
      return "Server failed";
    case EAI_MEMORY:
      return "Out of memory";
    default:
      return gai_strerror(gai_error);
  }
}

}  // namespace

bool SplitHostPort(std::string_view target, std::string* host, std::string* port) {
  host->clear();
  port->clear();
  if (!target.empty() && target.front() == '[') {
    const size_t close = target.find(']');
    if (close == std::string_view::npos) return false;
    *host = std::string(target.substr(1, close - 1));
    const std::string_view rest = target.substr(close + 1);
    if (rest.empty()) return true;
    if (rest.front() != ':') return false;
    *port = std::string(rest.substr(1));
    return true;
  }
  const size_t colon = target.find(':');
  if (colon != std::string_view::npos && target.find(':', colon + 1) == std::string_view::npos) {
    *host = std::string(target.substr(0, colon));
    *port = std::string(target.substr(colon + 1));
    return true;
  }
  *host = std::string(target);
  return true;
}

std::string EndpointText(const Endpoint& endpoint) {
  char text[INET6_ADDRSTRLEN] = "";
  if (endpoint.addr.ss_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&endpoint.addr);
    inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
    return absl::StrCat("ipv4:", text, ":", ntohs(sin->sin_port));
  }
  const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&endpoint.addr);
  inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text);
  return absl::StrCat("ipv6:%5B", text, "%5D:", ntohs(sin6->sin6_port));
}

absl::StatusOr<std::vector<Endpoint>> Resolve(std::string_view target,
                                              std::string_view default_port) {
  std::string host, port;
  if (!SplitHostPort(target, &host, &port)) {
    return absl::UnavailableError(
        absl::StrCat("DNS resolution failed for ", std::string(target), ": unparseable host:port"));
  }
  Endpoint literal;
  if (ParseLiteral(host, LiteralPort(port), &literal)) {
    return std::vector<Endpoint>{Unmapped(literal)};
  }
  if (port.empty()) port = std::string(default_port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  const int error = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> owned(found, freeaddrinfo);
  if (error != 0 || found == nullptr) {
    return absl::UnavailableError(
        absl::StrCat("DNS resolution failed for ", std::string(target),
                     ": C-ares status is not ARES_SUCCESS qtype=A name=", host,
                     " is_balancer=0: ", CaresText(error == 0 ? EAI_NONAME : error)));
  }
  std::vector<Endpoint> endpoints;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    Endpoint endpoint;
    std::memcpy(&endpoint.addr, ai->ai_addr, ai->ai_addrlen);
    endpoint.len = ai->ai_addrlen;
    endpoints.push_back(Unmapped(endpoint));
  }
  return endpoints;
}

}  // namespace agent::rpc
