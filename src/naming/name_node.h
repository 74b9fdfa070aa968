// Decoding of name-node data: the record each service instance publishes as the data of its child
// node in ZooKeeper. Stateless and thread-safe.
#pragma once

#include <string_view>

#include "absl/status/statusor.h"
#include "name_node.pb.h"

namespace agent::naming {

// Decodes the data of a name node; fails when a required field is missing or the bytes do not
// parse. Unknown fields are kept as unknown fields.
absl::StatusOr<namenode::NameNodeContent> DecodeNameNode(std::string_view data);

}  // namespace agent::naming
