// The disk spool: batches that could not be delivered are appended to files of a spool folder
// (one folder per transfer service) and resent later, newest file first, by one resender task per
// folder.
//
// A spool file is named by the Unix second it was created in and holds one JSON record per line
// (an empty line for a record whose value has no JSON form). It takes batches for
// resend.splittime seconds, then becomes eligible for resending unless a batch is being appended
// to it at that moment; it is deleted once all of it has been delivered, or unsent once older than
// resend.retentiontime. A resender sends a file in chunks of 1000 records with random pauses; a
// chunk the service will not take is retried until it goes through or a newer file becomes
// eligible in the main folder, and then the whole file stays for a later pass.
//
// Decisions of our own:
// - A folder whose entries all have non-numeric names gets a new file named by the current time,
//   like an empty folder (a batch never goes into a name that retention would delete at once).
// - A write that fails (a full disk, the file-size limit) undoes what the batch appended, so no
//   half line is left, and the batch is kept in memory like one no file could be found for.
// - With resend.maxsize or resend.minfree set, a folder is brought back within them after each
//   write and at each resend pass by deleting its oldest files, whose lines are counted as evicted
//   records. A file being resent at that moment is still sent whole.
// - Lines are read whole, however long.
// - A file that cannot be opened or read is given up for the pass at once (the reader cannot
//   read past a failed read, so there is nothing to tolerate): nothing more of it is sent, the
//   file stays, and the pass goes on with the next older file, since the fault is the file's and
//   not the service's.
//
// Thread-safe. One Spool serves both folders: the last-created file time is shared by them and
// changed only under the spool's write lock; the writing states are an expiring
// cache keyed by the file's base name, so a main and a gray file of one name share one state. A
// spool resends through a transfer client (and counts into its counters record) and reads its
// settings through a configuration source; both must outlive it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/types/span.h"
#include "collect/metric_value.h"
#include "core/config.h"
#include "delivery/retry.h"
#include "delivery/transfer_client.h"
#include "util/clock.h"
#include "util/expiring_cache.h"

namespace agent::delivery {

using collect::MetricValue;

// What the resender's timing depends on: `now`, and every pause (after chunks and files, before
// retries). Tests pass a fixed clock and a sleeper that returns at once.
struct ResendSeams {
  util::Clock clock = util::SystemClock();
  Sleeper sleep = RealSleeper();
};

// The bytes an unprivileged writer may still take on the file system of a folder.
using FreeSpace = std::function<absl::StatusOr<uint64_t>(const std::string& dir)>;
absl::StatusOr<uint64_t> StatfsFreeSpace(const std::string& dir);

class Spool {
 public:
  Spool(TransferClient& client, core::ConfigSource config,
        FreeSpace free_space = StatfsFreeSpace);
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // Appends `records` to the current spool file of `dir`: the file this spool last created while
  // it is younger than resend.splittime, else the newest such file in `dir`, else a new file
  // named by the current Unix time (from `clock`). When no file can be found, made or opened, the
  // records are kept in memory (logged, and the error returned) and written ahead of the next
  // records spooled to `dir`, or by the next resend pass of `dir`, whichever gets a file first;
  // beyond kMaxKeptRecords per folder the oldest kept ones are dropped, with an ERROR line.
  absl::Status SpoolRecords(std::string_view dir, absl::Span<const MetricValue> records,
                            const util::Clock& clock = util::SystemClock());
  static constexpr size_t kMaxKeptRecords = 100000;

  // One resend pass over `dir`: deletes files past retention, then resends the eligible files
  // newest first until one of them cannot be delivered.
  void ResendPass(std::string_view dir, const ResendSeams& seams);

  // The resender task of `dir`: a pass 1 s after the start and 1 s after each pass ends, until
  // `stop` (which start-up never requests). Start-up runs one per spool folder.
  void FillPointTimmer(std::string dir, std::stop_token stop, ResendSeams seams = {});

  // The writing state of spool files by base name: set while a batch is appended to the file. An
  // entry not refreshed for an hour reads as not writing.
  void ModifyFileState(std::string_view name, bool writing);
  bool GetFileState(std::string_view name);

 private:
  class WritingGuard;
  struct SpoolFile;
  enum class ResendResult;

  // The file to append to in `dir`: the last one created while young enough, else
  // getDataFileName.
  absl::StatusOr<std::string> PickFile(std::string_view dir, int64_t now);
  // The newest young file of `dir`, or a new one named `now`; creates `dir` when needed.
  absl::StatusOr<std::string> getDataFileName(std::string_view dir, int64_t now);
  // Deletes the oldest files of `dir` while it holds more than resend.maxsize or leaves less
  // than resend.minfree free. Called under write_mu_.
  void BoundFolder(std::string_view dir);
  // Adds `records` to the kept records of `dir`, dropping the oldest beyond the bound.
  void Keep(std::string_view dir, std::vector<MetricValue>& kept,
            absl::Span<const MetricValue> records);
  // Writes the kept records of `dir`, if any, to a file picked now.
  void WriteKept(std::string_view dir, const util::Clock& clock);
  // Appends `records` to `path`, one line each, a write per full buffer. On a failed open or
  // write (logged) the file is left as it was and the error returned.
  absl::Status StoreThroughBuff(const std::string& path, absl::Span<const MetricValue> records);
  // The eligible files of `dir`, oldest first; files past retention are deleted on the way.
  std::vector<SpoolFile> getFileNameArr(int64_t now, std::string_view dir);
  // Whether a newer file became eligible in the main folder since the latest pass started.
  bool checkLatestFileChange(const ResendSeams& seams);
  // Three attempts of one chunk, to the gray service when `direct` is "gray".
  bool sendData(absl::Span<const MetricValue> records, std::string_view direct,
                const ResendSeams& seams);
  // Retries one chunk until it is delivered (true) or a newer file became eligible (false).
  bool persistentSend(absl::Span<const MetricValue> records, std::string_view direct, int64_t wait,
                      const ResendSeams& seams);
  // Reads `path` and sends it chunk by chunk; the file is closed on return.
  ResendResult SendFile(const std::string& path, std::string_view direct, const ResendSeams& seams);
  // Resends one file and deletes it once all of it was delivered.
  ResendResult ReadThroughBuff(const std::string& path, const ResendSeams& seams);

  TransferClient& client_;
  const core::ConfigSource config_;
  const FreeSpace free_space_;
  // The write path (pick and append) and the records no file could be picked for, by folder.
  std::mutex write_mu_;
  std::map<std::string, std::vector<MetricValue>, std::less<>> kept_;
  // Creation time of the spool file this spool created last, in either folder.
  std::atomic<int64_t> storeTimeStamp{0};
  // The newest eligible file at the start of the latest pass of either resender.
  std::atomic<int64_t> LatestFileName{0};
  util::ExpiringCache<std::string, bool> FileStateMap{std::chrono::hours(1),
                                                      std::chrono::hours(10)};
};

// The process-wide spool: GTransferClient() and core::Config. Never destroyed.
Spool& GSpool();

}  // namespace agent::delivery
