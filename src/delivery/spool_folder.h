// What a spool folder holds: files named by the Unix second they were created in, one JSON record
// per line. The listing of a folder's numbered entries and the file helpers that the writer and
// the resender share. Stateless, thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace agent::delivery {

// A numbered entry of a spool folder: its number and its name as it stands ("0017" is 17).
struct SpoolFile {
  int64_t number;
  std::string name;
};

std::string JoinPath(std::string_view dir, std::string_view name);

// A spool file name: a decimal integer. Errors read as strconv's: `parsing "x": invalid syntax`.
absl::StatusOr<int64_t> ParseFileName(std::string_view name);

// The entries of `dir` whose names are numbers, by number (equal numbers in name order). A name
// that is not a number is logged at ERROR as "<tag> Invalid file Name: <name>, err: <why>" when
// `tag` is not empty. The error when the folder cannot be listed.
absl::StatusOr<std::vector<SpoolFile>> ListSpoolFiles(std::string_view dir, std::string_view tag);

// The records of a spool file: its lines, a last one without a line end included.
absl::StatusOr<int64_t> CountLines(const std::string& path);

// Creates `path` empty, 0666 before the umask; AlreadyExists when the name is taken.
absl::Status CreateNewFile(const std::string& path);

// Flushes `path` (a file or a folder) to its disk: fsync(2); NotFound when it is gone.
absl::Status SyncPath(const std::string& path);

// A spool line as the log shows it: a damaged file may hold megabytes of binary in one line, so
// at most its first 256 bytes, control characters as '.', and the length when cut.
std::string LineExcerpt(std::string_view line);

// The bytes an unprivileged writer may still take on the file system of a folder.
using FreeSpace = std::function<absl::StatusOr<uint64_t>(const std::string& dir)>;
absl::StatusOr<uint64_t> StatfsFreeSpace(const std::string& dir);

}  // namespace agent::delivery
