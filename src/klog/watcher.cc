// Design note. The log is read once. When the follower opens the file, the skip mark is found in
// the same pass that would count its lines: the scan stops at the recorded line when it finds it,
// and notes where the line after the mark begins, so the follower starts there instead of reading
// the file from its start again and dropping what the mark covers. Only an unfinished last line is
// left for the follower to drop by number, once its end has arrived.
//
// The keyword list is looked at once per read of the log (a new list is compiled then). Replacing
// the record costs a file creation and a rename, which ext4 makes wait for the data (a quarter of
// a millisecond here): once per kernel line that would cap the watcher at a few thousand lines a
// second. So the record is replaced when the watcher has caught up (the follower's next call would
// wait) and every 64 reads while it works through a backlog; a crash then hands at most 4 MiB of
// log to the next start a second time. A record still pending when the log is opened again is
// written first, so the skip-mark pass reads the current one.
#include "klog/watcher.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/strip.h"
#include "core/logger.h"
#include "klog/kernel_line.h"
#include "util/sys/file_helpers.h"
#include "util/time_source.h"

namespace agent::klog {
namespace {

constexpr size_t kScanChunk = 64 * 1024;
constexpr int kSaveEveryReads = 64;
constexpr mode_t kRecordMode = 0644;

std::string_view TrimLineFeeds(std::string_view text) {
  while (!text.empty() && text.front() == '\n') text.remove_prefix(1);
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return text;
}

// One pass over an opened log, from its start to its current end.
struct LogScan {
  int64_t lines = 0;                    // an unfinished last line counts
  int64_t found = 0;                    // number of the first line equal to the record; 0 when none
  FileFollower::Resume after_found;     // the line after the found one
  FileFollower::Resume after_complete;  // the line after the last one with its line end
};

// Counts the lines of `fd` and, when `record` is given, stops at the first line equal to it. Lines
// are compared by their first `max_line` bytes, as the follower hands them out. A read error ends
// the pass with what was counted so far, reported as not found.
LogScan ScanLog(int fd, const std::string_view* record, size_t max_line) {
  LogScan scan;
  std::unique_ptr<char[]> chunk = std::make_unique<char[]>(kScanChunk);
  std::string line;  // the line being read, when it spans chunks (its first max_line bytes)
  int64_t offset = 0;
  const auto take = [&](std::string_view text, int64_t line_end, bool complete) {
    ++scan.lines;
    if (record != nullptr && text.substr(0, max_line) == *record) {
      scan.found = scan.lines;
      scan.after_found = complete ? FileFollower::Resume{line_end, scan.lines + 1}
                                  : FileFollower::Resume{scan.after_complete.offset, scan.lines};
      return true;
    }
    if (complete) scan.after_complete = {line_end, scan.lines + 1};
    return false;
  };
  while (true) {
    const ssize_t n = pread(fd, chunk.get(), kScanChunk, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ERRORF("[sys][klog][filescaneof] scanner err: %s",
             absl::ErrnoToStatus(errno, "read").message());
      scan.found = 0;
      return scan;
    }
    if (n == 0) break;
    std::string_view rest(chunk.get(), static_cast<size_t>(n));
    const int64_t chunk_offset = offset;
    offset += n;
    for (size_t newline = rest.find('\n'); newline != std::string_view::npos;
         newline = rest.find('\n')) {
      const int64_t line_end =
          chunk_offset + (rest.data() - chunk.get()) + static_cast<int64_t>(newline) + 1;
      std::string_view text = rest.substr(0, newline);
      if (!line.empty()) {
        line.append(text.substr(0, max_line - std::min(max_line, line.size())));
        text = line;
      }
      if (take(text, line_end, true)) return scan;
      line.clear();
      rest.remove_prefix(newline + 1);
    }
    line.append(rest.substr(0, max_line - std::min(max_line, line.size())));
  }
  if (offset > scan.after_complete.offset) take(line, offset, false);
  return scan;
}

}  // namespace

KernelLogWatcher::KernelLogWatcher(WatcherOptions options, const KlogConfCache& cache,
                                   KernelLogAlarm& alarm, util::TimeSource& time)
    : options_(std::move(options)),
      record_path_((std::filesystem::path(options_.record_dir) / "kernel.record").string()),
      cache_(cache),
      alarm_(alarm),
      time_(time),
      follower_(options_.messages,
                {.opened = [this](int fd) { return Opened(fd); },
                 .missing =
                     [this] {
                       INFOF("[sys][CollectKernelLog] Tail file, waiting for %s to appear",
                             options_.messages);
                     },
                 .open_failed =
                     [](const absl::Status& error) {
                       ERRORF("[sys][CollectKernelLog] Tail file, error: %s\n", error.message());
                     }},
                time_, options_.poll) {}

void KernelLogWatcher::Run(std::stop_token stop) {
  while (!cache_.KlogConfInited.load()) {
    if (!time_.SleepFor(kKeywordsPause, stop)) return;
  }
  INFO("[sys][CollectKernelLog] Klog Config init finished,start to collect!");
  while (Step(stop)) {
  }
}

bool KernelLogWatcher::Step(std::stop_token stop) {
  if (!follower_.Next(stop, lines_)) return false;
  if (std::shared_ptr<const std::vector<KlogConf>> confs = cache_.Snapshot();
      matcher_ == nullptr || matcher_->confs() != confs) {
    matcher_ = std::make_unique<KeywordMatcher>(std::move(confs));
  }
  last_kernel_line_ = {};
  for (const FileFollower::Line& line : lines_) Handle(line);
  if (!last_kernel_line_.empty()) {
    record_.assign(last_kernel_line_);
    record_pending_ = true;
  }
  ++reads_since_save_;
  if (record_pending_ && (follower_.CaughtUp() || reads_since_save_ >= kSaveEveryReads)) {
    SaveRecord();
  }
  return true;
}

void KernelLogWatcher::Handle(const FileFollower::Line& line) {
  if (line.number <= skip_mark_) return;
  const std::optional<std::string_view> message = ParseKernelLine(line.text);
  if (!message) return;
  if (const std::string* name = matcher_->errorKeywordMatch(*message)) {
    DEBUGF("[sys][CollectKernelLog] match success update alarm,%s\n", line.text);
    alarm_.appendData(*name);
  }
  last_kernel_line_ = line.text;
}

void KernelLogWatcher::SaveRecord() {
  record_pending_ = false;
  reads_since_save_ = 0;
  if (absl::Status saved = util::ReplaceFile(record_path_, record_, kRecordMode); !saved.ok()) {
    ERRORF("[sys][WriteDataToFile]Write data to file failed,error: %s\n", saved.message());
    ERRORF("[sys][CollectKernelLog] Save log time failed,error: %s\n", saved.message());
  }
}

FileFollower::Resume KernelLogWatcher::Opened(int fd) {
  INFO("[sys][CollectKernelLog] Tail file, firstopen or reopen\n");
  if (record_pending_) SaveRecord();
  absl::StatusOr<std::string> record = util::ToString(record_path_);
  if (record.ok() && record->empty()) record = absl::NotFoundError("empty file");
  if (!record.ok()) {
    ERRORF("[sys][readOrWriteData] Read record file failed or empty file,error: %s\n",
           record.status().message());
    ERRORF("[sys][CollectKernelLog] Read kernel.record failed,error: %s\n",
           record.status().message());
    const LogScan scan = ScanLog(fd, nullptr, FileFollower::kDefaultMaxLine);
    skip_mark_ = scan.lines;
    INFOF(
        "[sys][CollectKernelLog] Tail file, firstopen or reopen, not found kernel.record file "
        "offset: %d\n",
        skip_mark_);
    return scan.after_complete;
  }
  const std::string_view recorded = TrimLineFeeds(*record);
  const LogScan scan = ScanLog(fd, &recorded, FileFollower::kDefaultMaxLine);
  if (scan.found != 0) {
    skip_mark_ = scan.found;
    INFOF(
        "[sys][CollectKernelLog] Tail file, firstopen or reopen, found [%s] in messages offset: "
        "%d\n",
        recorded, skip_mark_);
    return scan.after_found;
  }
  // A file of one line that is not the recorded one was just rotated in: that line is new.
  skip_mark_ = scan.lines == 1 ? 0 : scan.lines;
  INFOF(
      "[sys][CollectKernelLog] Tail file, firstopen or reopen, not found [%s] in messages "
      "offset: %d\n",
      recorded, skip_mark_);
  return skip_mark_ == 0 ? FileFollower::Resume{} : scan.after_complete;
}

}  // namespace agent::klog
