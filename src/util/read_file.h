// Reading a whole file, with the system's error text on failure. Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace agent::util {

// The file's whole content. The error message is the system's text ("Is a directory").
absl::StatusOr<std::string> ReadFile(std::string_view path);

}  // namespace agent::util
