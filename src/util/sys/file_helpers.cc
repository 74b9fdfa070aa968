#include "util/sys/file_helpers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "util/read_file.h"

namespace agent::util {
namespace {

absl::StatusOr<UniqueFd> OpenForReading(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return absl::ErrnoToStatus(errno, absl::StrCat("open ", path));
  return fd;
}

// read(2) retried on EINTR.
ssize_t ReadSome(int fd, char* buf, size_t len) {
  ssize_t n;
  do {
    n = read(fd, buf, len);
  } while (n < 0 && errno == EINTR);
  return n;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) Reset(other.Release());
  return *this;
}

int UniqueFd::Release() { return std::exchange(fd_, -1); }

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

bool IsExist(const std::string& fp) {
  struct stat st;
  return stat(fp.c_str(), &st) == 0;
}

bool IsPlainFileName(std::string_view name) {
  return !name.empty() && name != "." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos && name.find("..") == std::string_view::npos;
}

absl::StatusOr<std::string> ToString(const std::string& filePath) { return ReadFile(filePath); }

absl::StatusOr<std::string> ToTrimString(const std::string& filePath) {
  absl::StatusOr<std::string> text = ToString(filePath);
  if (text.ok()) absl::StripAsciiWhitespace(&*text);
  return text;
}

absl::Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return absl::ErrnoToStatus(errno, "write");
    data.remove_prefix(static_cast<size_t>(n));
  }
  return absl::OkStatus();
}

absl::Status ReplaceFile(const std::string& path, std::string_view content, mode_t mode) {
  std::string temporary = path + ".XXXXXX";
  UniqueFd fd(mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd.valid()) return absl::ErrnoToStatus(errno, absl::StrCat("create ", temporary));
  absl::Status status;
  if (fchmod(fd.get(), mode) != 0) {
    status = absl::ErrnoToStatus(errno, absl::StrCat("chmod ", temporary));
  }
  if (status.ok()) status = WriteAll(fd.get(), content);
  if (status.ok() && close(fd.Release()) != 0) {
    status = absl::ErrnoToStatus(errno, absl::StrCat("close ", temporary));
  }
  if (status.ok() && rename(temporary.c_str(), path.c_str()) != 0) {
    status = absl::ErrnoToStatus(errno, absl::StrCat("rename ", temporary, " ", path));
  }
  if (!status.ok()) unlink(temporary.c_str());
  return status;
}

bool IsEndOfInput(const absl::Status& status) { return absl::IsOutOfRange(status); }

absl::StatusOr<LineReader> LineReader::Open(const std::string& path) {
  absl::StatusOr<UniqueFd> fd = OpenForReading(path);
  if (!fd.ok()) return fd.status();
  return LineReader(*std::move(fd));
}

LineReader::LineReader(std::string_view text) : window_(text) {}

LineReader::LineReader(UniqueFd fd)
    : fd_(std::move(fd)), buffer_(std::make_unique<char[]>(kBufferSize)) {}

bool LineReader::Fill() {
  if (!fd_.valid() || !error_.ok()) return false;
  ssize_t n = ReadSome(fd_.get(), buffer_.get(), kBufferSize);
  if (n < 0) error_ = absl::ErrnoToStatus(errno, "read");
  if (n <= 0) return false;
  window_ = std::string_view(buffer_.get(), static_cast<size_t>(n));
  return true;
}

absl::StatusOr<std::string> LineReader::ReadLine() {
  std::string line;
  bool got_bytes = false;
  for (;;) {
    if (window_.empty() && !Fill()) break;
    got_bytes = true;
    size_t newline = window_.find('\n');
    if (newline == std::string_view::npos) {
      line.append(window_);
      window_ = {};
      continue;
    }
    line.append(window_.substr(0, newline));
    window_.remove_prefix(newline + 1);
    // Checked on the joined line: the "\r" may have ended the previous buffer.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    line_ended_ = true;
    return line;
  }
  line_ended_ = !got_bytes;
  if (got_bytes) return line;
  if (!error_.ok()) return error_;
  return absl::OutOfRangeError("EOF");
}

}  // namespace agent::util
