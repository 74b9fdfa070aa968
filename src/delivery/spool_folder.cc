#include "delivery/spool_folder.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <system_error>

#include "absl/strings/str_format.h"
#include "core/logger.h"
#include "util/sys/file_helpers.h"

namespace agent::delivery {
namespace {

// The failed open(2) of `path`, from errno.
absl::Status OpenError(const std::string& path) {
  const int error = errno;
  return absl::ErrnoToStatus(error, absl::StrFormat("open %s", path));
}

}  // namespace

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string path(dir);
  path.push_back('/');
  path.append(name);
  return path;
}

absl::StatusOr<int64_t> ParseFileName(std::string_view name) {
  int64_t number = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), number);
  if (ec == std::errc::result_out_of_range) {
    return absl::InvalidArgumentError(absl::StrFormat("parsing \"%s\": value out of range", name));
  }
  if (ec != std::errc() || end != name.data() + name.size()) {
    return absl::InvalidArgumentError(absl::StrFormat("parsing \"%s\": invalid syntax", name));
  }
  return number;
}

absl::StatusOr<std::vector<SpoolFile>> ListSpoolFiles(std::string_view dir, std::string_view tag) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  std::vector<std::string> names;
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return absl::InternalError(absl::StrFormat("open %s: %s", dir, ec.message()));
  std::sort(names.begin(), names.end());
  std::vector<SpoolFile> files;
  for (std::string& name : names) {
    absl::StatusOr<int64_t> number = ParseFileName(name);
    if (number.ok()) {
      files.push_back({*number, std::move(name)});
    } else if (!tag.empty()) {
      ERRORF("%s Invalid file Name: %s, err: %s\n", tag, name, number.status().message());
    }
  }
  std::stable_sort(files.begin(), files.end(),
                   [](const SpoolFile& a, const SpoolFile& b) { return a.number < b.number; });
  return files;
}

absl::StatusOr<int64_t> CountLines(const std::string& path) {
  util::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return OpenError(path);
  int64_t lines = 0;
  char last = '\n';
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return absl::ErrnoToStatus(errno, absl::StrFormat("read %s", path));
    if (n == 0) break;
    lines += std::count(buffer, buffer + n, '\n');
    last = buffer[n - 1];
  }
  return last == '\n' ? lines : lines + 1;
}

absl::Status CreateNewFile(const std::string& path) {
  util::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  return fd.valid() ? absl::OkStatus() : OpenError(path);
}

absl::Status SyncPath(const std::string& path) {
  util::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return OpenError(path);
  if (fsync(fd.get()) != 0) return absl::ErrnoToStatus(errno, absl::StrFormat("fsync %s", path));
  return absl::OkStatus();
}

std::string LineExcerpt(std::string_view line) {
  constexpr size_t kShown = 256;
  std::string excerpt(line.substr(0, kShown));
  for (char& c : excerpt) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '.';
  }
  if (line.size() > kShown) absl::StrAppendFormat(&excerpt, "... (%d bytes)", line.size());
  return excerpt;
}

absl::StatusOr<uint64_t> StatfsFreeSpace(const std::string& dir) {
  struct statvfs fs_stats;
  if (statvfs(dir.c_str(), &fs_stats) != 0) {
    return absl::ErrnoToStatus(errno, absl::StrFormat("statfs %s", dir));
  }
  return static_cast<uint64_t>(fs_stats.f_bavail) * fs_stats.f_frsize;
}

}  // namespace agent::delivery
