// MD5 digests written as 32 lowercase hex digits, the form plugin items carry. Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace agent::util {

std::string Md5Hex(std::string_view bytes);
// Of everything `fd` reads from its current offset to the end.
absl::StatusOr<std::string> Md5OfFd(int fd);
absl::StatusOr<std::string> FileMd5(std::string_view path);

}  // namespace agent::util
