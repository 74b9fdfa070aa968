#include "klog/file_follower.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "absl/strings/str_cat.h"

namespace agent::klog {
namespace {

constexpr size_t kReadSize = 64 * 1024;

constexpr uint32_t kFolderEvents = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_MODIFY |
                                   IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr uint32_t kFileEvents = IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF;

}  // namespace

FileFollower::FileFollower(std::string path, Events events, util::TimeSource& time,
                           std::chrono::steady_clock::duration poll, size_t max_line)
    : path_(std::move(path)),
      events_(std::move(events)),
      time_(time),
      poll_(poll),
      max_line_(max_line),
      buffer_(std::make_unique<char[]>(max_line + kReadSize)) {
  const size_t slash = path_.rfind('/');
  folder_ = slash == std::string::npos ? "." : slash == 0 ? "/" : path_.substr(0, slash);
  name_ = slash == std::string::npos ? path_ : path_.substr(slash + 1);
  inotify_.Reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  wake_.Reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake_.valid()) inotify_.Reset();
}

bool FileFollower::Next(std::stop_token stop, std::vector<Line>& lines) {
  lines.clear();
  std::memmove(buffer_.get(), buffer_.get() + handed_out_, size_ - handed_out_);
  size_ -= handed_out_;
  handed_out_ = 0;
  while (!stop.stop_requested()) {
    if (!fd_.valid() && !TryOpen()) {
      if (!Wait(stop)) break;
      continue;
    }
    if (const ssize_t n = Read(); n > 0) {
      TakeLines(lines);
      if (!lines.empty()) return true;
      continue;
    } else if (n == 0) {
      switch (CheckFile()) {
        case Check::kTruncated:
          StartAt(events_.opened(fd_.get()));
          continue;
        case Check::kRotated:
          // The old file may have grown since the read that found its end.
          if (Read() > 0) {
            TakeLines(lines);
            if (!lines.empty()) return true;
            continue;
          }
          UnwatchOpenFile();
          fd_.Reset();
          continue;
        case Check::kSameFile:
          break;
      }
    }
    if (!Wait(stop)) break;
  }
  lines.clear();
  return false;
}

bool FileFollower::Wait(const std::stop_token& stop) {
  if (!inotify_.valid()) return time_.SleepFor(poll_, stop);
  if (folder_watch_ < 0) {
    folder_watch_ = inotify_add_watch(inotify_.get(), folder_.c_str(), kFolderEvents);
  }
  const auto deadline =
      std::chrono::steady_clock::now() +
      (folder_watch_ >= 0 ? std::chrono::steady_clock::duration(kBackstop) : poll_);
  std::stop_callback wake(stop, [this] {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(wake_.get(), &one, sizeof one);
  });
  while (!stop.stop_requested()) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    pollfd fds[] = {{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) {
      return time_.SleepFor(poll_, stop);
    }
    if (fds[1].revents & POLLIN) {
      uint64_t count = 0;
      [[maybe_unused]] const ssize_t n = read(wake_.get(), &count, sizeof count);
    }
    if ((fds[0].revents & POLLIN) && TakeEvents()) return !stop.stop_requested();
  }
  return false;
}

bool FileFollower::TakeEvents() {
  alignas(inotify_event) char events[4096];
  bool relevant = false;
  ssize_t n;
  while ((n = read(inotify_.get(), events, sizeof events)) > 0) {
    for (const char* at = events; at < events + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      at += sizeof(inotify_event) + event->len;
      if (event->mask & IN_Q_OVERFLOW) {
        relevant = true;
      } else if (event->wd == folder_watch_) {
        if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
          // The name now lives in whatever folder takes the path; watch that one from the next
          // wait.
          if (event->mask & IN_MOVE_SELF) inotify_rm_watch(inotify_.get(), folder_watch_);
          folder_watch_ = -1;
          relevant = true;
        } else if (event->len > 0 && name_ == event->name) {
          relevant = true;
        }
      } else if (event->wd == file_watch_) {
        if (event->mask & IN_IGNORED) file_watch_ = -1;
        relevant = true;
      }
    }
  }
  return relevant;
}

// The open file is watched through its descriptor, so the watch follows it wherever it is renamed.
void FileFollower::WatchOpenFile() {
  if (!inotify_.valid()) return;
  const std::string self = absl::StrCat("/proc/self/fd/", fd_.get());
  file_watch_ = inotify_add_watch(inotify_.get(), self.c_str(), kFileEvents);
}

void FileFollower::UnwatchOpenFile() {
  if (file_watch_ >= 0) inotify_rm_watch(inotify_.get(), file_watch_);
  file_watch_ = -1;
}

bool FileFollower::TryOpen() {
  const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  absl::Status failure;
  if (fd < 0) {
    if (errno == ENOENT) {
      if (!told_missing_ && events_.missing) events_.missing();
      told_missing_ = true;
      return false;
    }
    failure = absl::ErrnoToStatus(errno, absl::StrCat("open ", path_));
  } else if (fstat(fd, &st) != 0) {
    failure = absl::ErrnoToStatus(errno, absl::StrCat("stat ", path_));
  } else if (S_ISDIR(st.st_mode)) {
    failure = absl::FailedPreconditionError(absl::StrCat("read ", path_, ": is a directory"));
  }
  if (!failure.ok()) {
    if (fd >= 0) close(fd);
    if (!told_failed_ && events_.open_failed) events_.open_failed(failure);
    told_failed_ = true;
    return false;
  }
  fd_.Reset(fd);
  WatchOpenFile();
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  told_missing_ = false;
  told_failed_ = false;
  StartAt(events_.opened(fd));
  return true;
}

void FileFollower::StartAt(Resume resume) {
  size_ = 0;
  handed_out_ = 0;
  scanned_ = 0;
  offset_ = resume.offset;
  next_number_ = resume.number;
}

FileFollower::Check FileFollower::CheckFile() const {
  // A name that is gone leaves the old file in use: its writer may still be appending to it.
  struct stat named {};
  if (stat(path_.c_str(), &named) == 0 && (named.st_dev != dev_ || named.st_ino != ino_)) {
    return Check::kRotated;
  }
  struct stat open {};
  if (fstat(fd_.get(), &open) == 0 && open.st_size < offset_) return Check::kTruncated;
  return Check::kSameFile;
}

ssize_t FileFollower::Read() {
  ssize_t n = 0;
  do {
    n = pread(fd_.get(), buffer_.get() + size_, kReadSize, offset_);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    size_ += static_cast<size_t>(n);
    offset_ += n;
  }
  struct stat st {};
  caught_up_ =
      n < static_cast<ssize_t>(kReadSize) || (fstat(fd_.get(), &st) == 0 && st.st_size <= offset_);
  return n;
}

void FileFollower::TakeLines(std::vector<Line>& lines) {
  char* const data = buffer_.get();
  size_t start = 0;
  size_t search = scanned_;
  while (const void* found = std::memchr(data + search, '\n', size_ - search)) {
    const size_t end = static_cast<size_t>(static_cast<const char*>(found) - data);
    lines.push_back(
        {std::string_view(data + start, std::min(end - start, max_line_)), next_number_++});
    start = end + 1;
    search = start;
  }
  handed_out_ = start;
  // The unfinished line keeps its first max_line bytes; up to its end nothing more is kept.
  size_ = std::min(size_, start + max_line_);
  scanned_ = size_ - start;
}

}  // namespace agent::klog
