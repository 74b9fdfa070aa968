// The agent's few plain HTTP requests (plugin downloads, the download-address check, upload mode),
// made with the HTTP library the API server already links rather than a second client library.
//
// Thread-safe: every call uses a connection of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace agent::util {

struct HttpOptions {
  // The whole exchange, redirects included.
  std::chrono::milliseconds timeout{5000};
  // A longer body fails the request.
  size_t body_limit = size_t{16} << 20;
  // False: the answer's status is all that is wanted; the body is not read.
  bool read_body = true;
  // Up to 10 redirects, to http and https addresses only.
  bool follow_redirects = false;
  // A proxy from http_proxy, https_proxy (or HTTPS_PROXY), all_proxy (or ALL_PROXY), unless
  // no_proxy (or NO_PROXY) names the host or a domain above it, or is "*".
  bool proxy_from_environment = false;
};

struct HttpAnswer {
  int status = 0;
  std::string body;
};

// GET `url` (method "GET") or POST `body` as `content_type`. Any answer, whatever its status, is
// an answer; errors say why there was none in a few words ("cannot connect", "timed out after
// 5000 ms", "body over 16777216 bytes" as ResourceExhausted, ...), without the URL.
absl::StatusOr<HttpAnswer> HttpRequest(std::string_view method, const std::string& url,
                                       const HttpOptions& options, std::string_view body = {},
                                       std::string_view content_type = {});

}  // namespace agent::util
