#include "naming/name_node.h"

#include <climits>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"

namespace agent::naming {

absl::StatusOr<namenode::NameNodeContent> DecodeNameNode(std::string_view data) {
  namenode::NameNodeContent node;
  if (data.size() > INT_MAX ||
      !node.ParsePartialFromArray(data.data(), static_cast<int>(data.size()))) {
    return absl::InvalidArgumentError("name node data are not a NameNodeContent record");
  }
  if (!node.IsInitialized()) {
    return absl::InvalidArgumentError(
        absl::StrCat("name node data lack required fields: ", node.InitializationErrorString()));
  }
  return node;
}

}  // namespace agent::naming
