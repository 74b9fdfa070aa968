// Small readers for /proc, /sys and other system files, and an owned file descriptor.
//
// No shared state: the free functions are thread-safe; a LineReader or UniqueFd belongs to one
// caller at a time. Files are opened per call (or per reader) and closed on every path.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace agent::util {

// Owns one file descriptor and closes it when destroyed; -1 means none.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release();
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// True exactly when the path's status can be read.
bool IsExist(const std::string& fp);

// A file name that stays inside the folder it is joined to and names a file of its own: not empty,
// not ".", no "/", no "..", no NUL (which would end the name early).
bool IsPlainFileName(std::string_view name);

// The whole file; /proc files of reported size 0 are read to their end.
absl::StatusOr<std::string> ToString(const std::string& filePath);
// The same with ASCII white space removed at both ends.
absl::StatusOr<std::string> ToTrimString(const std::string& filePath);

// Replaces the file at `path` with `content` and permissions `mode` (the umask does not apply):
// written to a temporary file beside it, then renamed over it, so that the file holds either the
// old content or the new one whenever the process stops.
absl::Status ReplaceFile(const std::string& path, std::string_view content, mode_t mode);

// Writes all of `data` to `fd`, retrying short writes and interrupted calls; the error is "write:
// ...".
absl::Status WriteAll(int fd, std::string_view data);

// The status ReadLine gives at the end of input: the normal end, not a failure.
bool IsEndOfInput(const absl::Status& status);

// Reads a file, or text already in memory, one line at a time through a 4096-byte buffer.
// A line comes without its "\n" or "\r\n"; a line longer than the buffer comes whole; a last line
// without a newline comes like any other, and only the call after it reports the end of input.
// The one implementation behind both line readers the collectors use (ReadLine, ReadLineNew).
class LineReader {
 public:
  static absl::StatusOr<LineReader> Open(const std::string& path);
  // Reads `text` in place; the text must outlive the reader.
  explicit LineReader(std::string_view text);

  // The next line; IsEndOfInput(status) at the end; a read error once the lines before it are out.
  absl::StatusOr<std::string> ReadLine();
  // Whether the line ReadLine gave last had its newline: only the last line of the input may not.
  bool LineEnded() const { return line_ended_; }

 private:
  static constexpr size_t kBufferSize = 4096;
  explicit LineReader(UniqueFd fd);
  // Refills the buffer from the file; false at the end of input or on error (kept in error_).
  bool Fill();

  UniqueFd fd_;
  std::unique_ptr<char[]> buffer_;  // only when reading a file
  std::string_view window_;         // the bytes not yet handed out
  absl::Status error_;
  bool line_ended_ = true;
};

}  // namespace agent::util
