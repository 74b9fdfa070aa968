// Follows a growing file by name, as `tail -F` does, and hands out its complete lines with their
// numbers.
//
// At its end the follower waits for inotify to report a change of the file or of the name in its
// folder, and looks again; it waits so for a file that does not exist yet. As a safety net for
// changes inotify does not see (network file systems, a folder made later) it also looks every
// kBackstop, and every poll period when inotify is unavailable or the folder is missing. When the
// name points to a new file (a rotation: another inode), the rest of the old file is read first,
// then the new one is opened; when the file got smaller than what was read (a truncation), it
// starts over. Each open is reported to the owner, who says where to go on: a byte offset and the
// number of the line there, so a file is never read twice just to skip what was handled before.
// Numbers count from 1 in each file opened.
//
// A line is at most `max_line` bytes: of a longer one only the beginning is kept, so a file
// without line ends cannot grow the buffer. An unfinished last line waits for its line end; when
// the file is rotated away it is dropped.
//
// Not thread-safe: one task drives a follower.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "util/sys/file_helpers.h"
#include "util/time_source.h"

namespace agent::klog {

class FileFollower {
 public:
  struct Line {
    std::string_view text;  // without its "\n"
    int64_t number;
  };
  // Where reading goes on in a file just opened: the offset of a line and its number.
  struct Resume {
    int64_t offset = 0;
    int64_t number = 1;
  };
  struct Events {
    // The file was opened (`fd`, positioned nowhere in particular; read it with pread): at the
    // start, after a rotation or after a truncation. Returns where to go on.
    std::function<Resume(int fd)> opened;
    // The name does not exist; told once until it does.
    std::function<void()> missing;
    // The file exists but cannot be opened; told once until it opens. Following goes on.
    std::function<void(const absl::Status&)> open_failed;
  };

  static constexpr size_t kDefaultMaxLine = 64 * 1024;
  static constexpr std::chrono::seconds kBackstop{10};

  // Looks every `poll` when inotify cannot tell: on `time` without inotify; in real time, as a
  // wait on the inotify descriptor, while the folder is missing. An inotify wait's backstop is
  // real time too. `time` must outlive the follower.
  FileFollower(std::string path, Events events, util::TimeSource& time,
               std::chrono::steady_clock::duration poll, size_t max_line = kDefaultMaxLine);

  // Waits until there are complete lines and puts those of one read into `lines`, in order. The
  // views stay valid until the next call. False, with `lines` empty, once `stop` is requested.
  bool Next(std::stop_token stop, std::vector<Line>& lines);

  // Whether the last read reached the end of the file as it was then: the next call waits unless
  // the file grows meanwhile.
  bool CaughtUp() const { return caught_up_; }

 private:
  enum class Check { kSameFile, kRotated, kTruncated };

  // Opens the file under the name; false while it is missing or cannot be opened.
  bool TryOpen();
  void StartAt(Resume resume);
  // At the end of the open file: has the name moved to another file, or the file shrunk?
  Check CheckFile() const;
  // Reads once at the current offset; the bytes read, 0 at the end, -1 on error.
  ssize_t Read();
  // Moves the complete lines of the buffer into `lines`.
  void TakeLines(std::vector<Line>& lines);
  // Waits for a change worth a look, or the safety-net period; false once `stop` is requested.
  bool Wait(const std::stop_token& stop);
  // Whether the pending inotify events concern the file or its name.
  bool TakeEvents();
  void WatchOpenFile();
  void UnwatchOpenFile();

  const std::string path_;
  const Events events_;
  util::TimeSource& time_;
  const std::chrono::steady_clock::duration poll_;
  const size_t max_line_;

  util::UniqueFd fd_;
  // inotify: the folder (events of the name only count) and the open file, -1 when not watched.
  util::UniqueFd inotify_;
  util::UniqueFd wake_;  // an eventfd written when the stop is requested during a wait
  std::string folder_;
  std::string name_;
  int folder_watch_ = -1;
  int file_watch_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  int64_t offset_ = 0;  // of the next byte to read
  int64_t next_number_ = 1;
  bool caught_up_ = false;
  bool told_missing_ = false;
  bool told_failed_ = false;

  // Bytes read and not yet handed out, beginning with the unfinished line, which is kept to at
  // most max_line bytes: room for that and one read.
  std::unique_ptr<char[]> buffer_;
  size_t size_ = 0;
  size_t handed_out_ = 0;  // bytes at the front of buffer_ the last lines came from
  size_t scanned_ = 0;     // bytes of the unfinished line known to hold no line end
};

}  // namespace agent::klog
