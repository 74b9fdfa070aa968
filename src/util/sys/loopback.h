// TCP and UDP sockets on 127.0.0.1, for the tests and benchmarks, which talk to nothing else.
// Failures give an invalid descriptor (or port 0) for the caller to check.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "util/sys/file_helpers.h"

namespace agent::util {

// 127.0.0.1:`port`.
sockaddr_in LoopbackAddress(uint16_t port);

// The port `fd` is bound to; 0 when it cannot be read.
uint16_t LocalPort(int fd);

// A socket of `type` (SOCK_STREAM or SOCK_DGRAM) bound to 127.0.0.1:`port` (0: a free one), with
// SO_REUSEADDR; a stream socket listens with `backlog`.
UniqueFd BindLoopback(int type, uint16_t port = 0, int backlog = 16);

// A stream socket connected to 127.0.0.1:`port`.
UniqueFd ConnectLoopback(uint16_t port);

}  // namespace agent::util
