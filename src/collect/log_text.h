// The one-line text form of a wire message that log lines show. Stateless, thread-safe.
#pragma once

#include <string>

#include "google/protobuf/message.h"

namespace agent::collect {

// Protocol Buffers text format on one line. A top-level field named "Token" (the transfer
// requests' access token) is left out; `message` itself is not changed.
std::string ToLogText(const google::protobuf::Message& message);

}  // namespace agent::collect
