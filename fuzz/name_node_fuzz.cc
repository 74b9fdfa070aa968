// The data of a name node in ZooKeeper. Besides crashes, a run stops when a record that decoded
// lacks an address field or does not decode the same from its own bytes, or an error has no
// words.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_util.h"
#include "naming/name_node.h"

using agent::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const absl::StatusOr<namenode::NameNodeContent> node =
      agent::naming::DecodeNameNode(agent::fuzz::AsText(data, size));
  if (!node.ok()) {
    Require(!node.status().message().empty());
    return 0;
  }
  Require(node->has_ip() && node->has_port());
  const std::string bytes = node->SerializeAsString();
  const absl::StatusOr<namenode::NameNodeContent> again = agent::naming::DecodeNameNode(bytes);
  Require(again.ok() && again->SerializeAsString() == bytes);
  return 0;
}
