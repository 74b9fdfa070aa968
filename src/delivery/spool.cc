#include "delivery/spool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_format.h"
#include "core/config.h"
#include "core/logger.h"
#include "delivery/wire.h"
#include "util/random.h"
#include "util/status_macros.h"
#include "util/sys/file_helpers.h"
#include "util/ticker.h"

namespace agent::delivery {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr size_t kWriteBufferSize = 4096;
constexpr size_t kChunkSize = 1000;
// The share of the retry pauses' 5 s that spaces resent traffic: 5 / 0.15, truncated.
constexpr double kPercent = 0.15;
constexpr int64_t kResendPauseBound = static_cast<int64_t>(5 / kPercent);
constexpr std::string_view kGray = "gray";

int64_t UnixSeconds(const util::Clock& clock) {
  return std::chrono::duration_cast<seconds>(clock().time_since_epoch()).count();
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string path(dir);
  path.push_back('/');
  path.append(name);
  return path;
}

// A spool file name: a decimal integer.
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

// The entry names of `dir`, sorted.
absl::StatusOr<std::vector<std::string>> ListDir(std::string_view dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  std::vector<std::string> names;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return absl::InternalError(absl::StrFormat("open %s: %s", dir, ec.message()));
  std::sort(names.begin(), names.end());
  return names;
}

// The failed open(2) of `path`, from errno.
absl::Status OpenError(const std::string& path) {
  const int error = errno;
  return absl::ErrnoToStatus(error, absl::StrFormat("open %s", path));
}

// A spool line as the log shows it: a damaged file may hold megabytes of binary in one line, so
// at most its first 256 bytes, control characters as '.', and the length when cut.
std::string LineExcerpt(std::string_view line) {
  constexpr size_t kShown = 256;
  std::string excerpt(line.substr(0, kShown));
  for (char& c : excerpt) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '.';
  }
  if (line.size() > kShown) absl::StrAppendFormat(&excerpt, "... (%d bytes)", line.size());
  return excerpt;
}

// The records of a spool file: its lines, a last one without a line end included.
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

// Created (or truncated) empty, 0666 before the umask.
absl::Status CreateFile(const std::string& path) {
  util::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  return fd.valid() ? absl::OkStatus() : OpenError(path);
}

}  // namespace

// A numeric entry of a spool folder: its number and its name as it stands.
struct Spool::SpoolFile {
  int64_t number;
  std::string name;
};

enum class Spool::ResendResult {
  kDelivered,   // every record went out
  kKept,        // a chunk was not delivered: the pass ends here
  kUnreadable,  // open or read failed: the pass goes on with older files
};

absl::StatusOr<uint64_t> StatfsFreeSpace(const std::string& dir) {
  struct statvfs fs_stats;
  if (statvfs(dir.c_str(), &fs_stats) != 0) {
    return absl::ErrnoToStatus(errno, absl::StrFormat("statfs %s", dir));
  }
  return static_cast<uint64_t>(fs_stats.f_bavail) * fs_stats.f_frsize;
}

Spool::Spool(TransferClient& client, core::ConfigSource config, FreeSpace free_space)
    : client_(client), config_(std::move(config)), free_space_(std::move(free_space)) {}

absl::StatusOr<std::string> Spool::getDataFileName(std::string_view dir, int64_t now) {
  const std::string dir_path(dir);
  if (!util::IsExist(dir_path)) {
    std::error_code ec;
    fs::create_directories(dir_path, ec);  // 0777 before the umask
    if (ec) {
      ERRORF("[cache][getDataFileName] Create directory: %s, err: %s\n", dir, ec.message());
      return absl::InternalError(absl::StrFormat("create %s: %s", dir, ec.message()));
    }
  }
  absl::StatusOr<std::vector<std::string>> names = ListDir(dir);
  if (!names.ok()) {
    ERRORF("[cache][getDataFileName] Find data dir err: %s\n", names.status().message());
    return names.status();
  }
  std::optional<SpoolFile> newest;
  for (std::string& name : *names) {
    absl::StatusOr<int64_t> number = ParseFileName(name);
    if (!number.ok()) {
      ERRORF("[cache][getDataFileName] Invalid file Name: %s, err: %s\n", name,
             number.status().message());
      continue;
    }
    if (!newest || *number > newest->number) newest = SpoolFile{*number, std::move(name)};
  }
  // Without any numeric name the folder is treated as empty: a new file, never one that
  // retention would delete at once.
  if (newest && now - newest->number <= config_()->Resender->Splittime) {
    return newest->name;
  }
  const std::string name = std::to_string(now);
  const std::string path = JoinPath(dir, name);
  if (absl::Status status = CreateFile(path); !status.ok()) {
    ERRORF("[cache][getDataFileName] Create file %s err: %s\n", path, status.message());
    return status;
  }
  storeTimeStamp.store(now);
  return name;
}

// Marks a file as being written for the life of the guard.
class Spool::WritingGuard {
 public:
  WritingGuard(Spool& spool, std::string name) : spool_(spool), name_(std::move(name)) {
    if (!name_.empty()) spool_.ModifyFileState(name_, true);
  }
  ~WritingGuard() {
    if (!name_.empty()) spool_.ModifyFileState(name_, false);
  }
  WritingGuard(const WritingGuard&) = delete;
  WritingGuard& operator=(const WritingGuard&) = delete;

 private:
  Spool& spool_;
  const std::string name_;
};

absl::Status Spool::StoreThroughBuff(const std::string& path,
                                     absl::Span<const MetricValue> records) {
  const WritingGuard writing(*this, path.substr(path.rfind('/') + 1));
  util::UniqueFd fd(open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!fd.valid()) {
    absl::Status error = OpenError(path);
    ERRORF("[cache][storeThroughBuff] failed to open write file: %s\n", error.message());
    return error;
  }
  struct stat before;
  if (fstat(fd.get(), &before) != 0) {
    absl::Status error = absl::ErrnoToStatus(errno, absl::StrFormat("stat %s", path));
    ERRORF("[cache][storeThroughBuff] failed to open write file: %s\n", error.message());
    return error;
  }
  std::string buffer;
  buffer.reserve(2 * kWriteBufferSize);
  const auto flush = [&](const MetricValue& record) {
    absl::Status status = util::WriteAll(fd.get(), buffer);
    buffer.clear();
    if (status.ok()) return status;
    ERRORF("[cache][storeThroughBuff] Write data: %s error: %s\n", ToLogText(record),
           status.message());
    // A shorter file is always allowed, also past the file-size limit or on a full disk.
    if (ftruncate(fd.get(), before.st_size) != 0) {
      ERRORF("[cache][storeThroughBuff] truncate %s back to %d bytes: %s\n", path,
             before.st_size, absl::ErrnoToStatus(errno, "").message());
    }
    return status;
  };
  for (const MetricValue& record : records) {
    // A value without a JSON form adds nothing: the record leaves an empty line.
    AppendJson(record, buffer).IgnoreError();
    buffer.push_back('\n');
    if (buffer.size() >= kWriteBufferSize) RETURN_IF_ERROR(flush(record));
  }
  if (!buffer.empty()) return flush(records.back());
  return absl::OkStatus();
}

std::vector<Spool::SpoolFile> Spool::getFileNameArr(int64_t now, std::string_view dir) {
  if (!util::IsExist(std::string(dir))) return {};
  absl::StatusOr<std::vector<std::string>> names = ListDir(dir);
  if (!names.ok()) {
    ERRORF("[cache][getFileNameArr] Find data dir err: %s\n", names.status().message());
    return {};
  }
  const std::shared_ptr<const core::GlobalConfig> config = config_();
  std::vector<SpoolFile> eligible;
  for (std::string& name : *names) {
    absl::StatusOr<int64_t> number = ParseFileName(name);
    if (!number.ok()) {
      ERRORF("[cache][getFileNameArr] Invalid file Name: %s, err: %s\n", name,
             number.status().message());
      continue;
    }
    const int64_t age = now - *number;
    if (age > config->Resender->Retentiontime) {
      const std::string path = JoinPath(dir, name);
      std::error_code ec;
      fs::remove(path, ec);
      if (ec) {
        ERRORF("[cache][getFileNameArr]  remove file err: %s\n",
               absl::StrFormat("remove %s: %s", path, ec.message()));
      }
    } else if (!GetFileState(name) && age > config->Resender->Splittime) {
      eligible.push_back({*number, std::move(name)});
    }
  }
  std::stable_sort(eligible.begin(), eligible.end(),
                   [](const SpoolFile& a, const SpoolFile& b) { return a.number < b.number; });
  return eligible;
}

bool Spool::checkLatestFileChange(const ResendSeams& seams) {
  const std::vector<SpoolFile> files =
      getFileNameArr(UnixSeconds(seams.clock), config_()->Resender->Datadir);
  return !files.empty() && files.back().number != LatestFileName.load();
}

bool Spool::sendData(absl::Span<const MetricValue> records, std::string_view direct,
                     const ResendSeams& seams) {
  const bool gray = direct == kGray;
  DeliveryCounters& counters = client_.counters();
  return DeliverWithRetries(
      [&](int attempt) {
        return gray ? client_.UpdateGary(records) : client_.Update(records, attempt);
      },
      gray ? counters.TransferGrayRetryNum : counters.TransferRetryNum, seams.sleep,
      [&](int attempt, const absl::Status&) {
        ERRORF("[cache][sendData] Filled point sender to transfer failed, retry %d (%s)", attempt,
               direct);
      });
}

bool Spool::persistentSend(absl::Span<const MetricValue> records, std::string_view direct,
                           int64_t wait, const ResendSeams& seams) {
  while (!checkLatestFileChange(seams)) {
    seams.sleep(seconds(util::RandInt(wait)));
    if (sendData(records, direct, seams)) return true;
  }
  return false;
}

Spool::ResendResult Spool::SendFile(const std::string& path, std::string_view direct,
                                    const ResendSeams& seams) {
  absl::StatusOr<util::LineReader> reader = util::LineReader::Open(path);
  if (!reader.ok()) {
    ERRORF("[cache][ReadThroughBuff]  br err: %s\n", reader.status().message());
    return ResendResult::kUnreadable;
  }
  std::vector<MetricValue> chunk;
  chunk.reserve(kChunkSize);
  for (;;) {
    absl::StatusOr<std::string> line = reader->ReadLine();
    if (!line.ok()) {
      if (util::IsEndOfInput(line.status())) break;
      ERRORF("[cache][ReadThroughBuff]  read file err: %s\n", line.status().message());
      return ResendResult::kUnreadable;
    }
    absl::StatusOr<MetricValue> record = MetricValueFromJson(*line);
    if (!record.ok()) {
      client_.counters().UnmarshalFailedNum.fetch_add(1);
      // The decoder's message quotes what it read, which may be the whole line.
      const auto error = record.status().message();
      ERRORF("[receiver][ReadThroughBuff] unmarshal failed, content: %s, err=%s\n",
             LineExcerpt(*line), LineExcerpt(std::string_view(error.data(), error.size())));
      continue;
    }
    chunk.push_back(*std::move(record));
    if (chunk.size() < kChunkSize) continue;
    if (sendData(chunk, direct, seams)) {
      seams.sleep(seconds(util::RandInt(kResendPauseBound)));
    } else if (!persistentSend(chunk, direct, kResendPauseBound, seams)) {
      return ResendResult::kKept;
    }
    chunk.clear();
  }
  // An empty last chunk still goes to the gray service, as an empty request.
  if (!sendData(chunk, direct, seams) && !persistentSend(chunk, direct, kResendPauseBound, seams)) {
    return ResendResult::kKept;
  }
  return ResendResult::kDelivered;
}

Spool::ResendResult Spool::ReadThroughBuff(const std::string& path, const ResendSeams& seams) {
  const std::string_view direct = path.find(kGray) != std::string::npos ? kGray : "";
  const ResendResult result = SendFile(path, direct, seams);
  if (result != ResendResult::kDelivered) return result;
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) {
    ERRORF("[cache][ReadThroughBuff]  remove file err: %s\n",
           absl::StrFormat("remove %s: %s", path, ec.message()));
  }
  seams.sleep(seconds(util::RandInt(kResendPauseBound)));
  seams.sleep(milliseconds(util::RandInt(1000)));
  return result;
}

absl::Status Spool::SpoolRecords(std::string_view dir, absl::Span<const MetricValue> records,
                                 const util::Clock& clock) {
  std::lock_guard lock(write_mu_);
  const int64_t now = UnixSeconds(clock);
  std::vector<MetricValue>& kept = kept_[std::string(dir)];
  absl::StatusOr<std::string> name = PickFile(dir, now);
  if (!name.ok()) {
    Keep(dir, kept, records);
    return name.status();
  }
  if (kept.empty()) {
    absl::Status stored = StoreThroughBuff(JoinPath(dir, *name), records);
    if (!stored.ok()) Keep(dir, kept, records);
    BoundFolder(dir);
    return stored;
  }
  // The records kept from earlier failures go first, in the order they came.
  kept.insert(kept.end(), records.begin(), records.end());
  absl::Status stored = StoreThroughBuff(JoinPath(dir, *name), kept);
  if (stored.ok()) {
    kept.clear();
  } else {
    client_.counters().SpoolStoreFailedNum.fetch_add(static_cast<int64_t>(records.size()));
    Keep(dir, kept, {});
  }
  BoundFolder(dir);
  return stored;
}

absl::StatusOr<std::string> Spool::PickFile(std::string_view dir, int64_t now) {
  const int64_t stamp = storeTimeStamp.load();
  // A folder that does not exist yet (the gray one, before its first batch) goes through
  // getDataFileName too, which creates it: the last file name alone would point nowhere.
  if (stamp == 0 || now - stamp > config_()->Resender->Splittime ||
      !util::IsExist(std::string(dir))) {
    return getDataFileName(dir, now);
  }
  return std::to_string(stamp);
}

void Spool::Keep(std::string_view dir, std::vector<MetricValue>& kept,
                 absl::Span<const MetricValue> records) {
  client_.counters().SpoolStoreFailedNum.fetch_add(static_cast<int64_t>(records.size()));
  kept.insert(kept.end(), records.begin(), records.end());
  if (kept.size() <= kMaxKeptRecords) return;
  const size_t dropped = kept.size() - kMaxKeptRecords;
  client_.counters().SpoolDroppedNum.fetch_add(static_cast<int64_t>(dropped));
  kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(dropped));
  ERRORF("[cache][SpoolRecords] no spool file in %s for %d kept records: the oldest %d dropped",
         dir, kept.size() + dropped, dropped);
}

void Spool::BoundFolder(std::string_view dir) {
  const std::shared_ptr<const core::GlobalConfig> config = config_();
  const uint64_t max_bytes = core::ResendMaxBytes(*config);
  const uint64_t min_free = core::ResendMinFreeBytes(*config);
  if (max_bytes == 0 && min_free == 0) return;
  absl::StatusOr<std::vector<std::string>> names = ListDir(dir);
  if (!names.ok()) return;  // nothing to delete; the writer and the resender report the folder
  struct Sized {
    SpoolFile file;
    uint64_t bytes;
  };
  std::vector<Sized> files;
  uint64_t total = 0;
  for (std::string& name : *names) {
    absl::StatusOr<int64_t> number = ParseFileName(name);
    struct stat st;
    if (!number.ok() || lstat(JoinPath(dir, name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    total += static_cast<uint64_t>(st.st_size);
    files.push_back({{*number, std::move(name)}, static_cast<uint64_t>(st.st_size)});
  }
  std::sort(files.begin(), files.end(),
            [](const Sized& a, const Sized& b) { return a.file.number < b.file.number; });
  for (const Sized& oldest : files) {
    std::string reason;
    if (max_bytes != 0 && total > max_bytes) {
      reason = absl::StrFormat("holds %d bytes, over resend.maxsize %d MB", total,
                               config->Resender->Maxsize);
    } else if (min_free != 0) {
      absl::StatusOr<uint64_t> free = free_space_(std::string(dir));
      if (free.ok() && *free < min_free) {
        reason = absl::StrFormat("leaves %d bytes free, under resend.minfree %d MB", *free,
                                 config->Resender->Minfree);
      } else if (!free.ok()) {
        ERRORF("[cache][BoundSpool] %s", free.status().message());
      }
    }
    if (reason.empty()) return;
    const std::string path = JoinPath(dir, oldest.file.name);
    const int64_t records = CountLines(path).value_or(0);
    std::error_code ec;
    const bool removed = fs::remove(path, ec);
    if (ec) {
      ERRORF("[cache][BoundSpool] %s %s: remove %s: %s", dir, reason, path, ec.message());
      return;
    }
    total -= oldest.bytes;
    if (!removed) continue;  // the resender delivered and removed it meanwhile
    client_.counters().SpoolEvictedNum.fetch_add(records);
    WARNF("[cache][BoundSpool] %s %s: removed the oldest file %s with %d records", dir, reason,
          oldest.file.name, records);
  }
}

void Spool::WriteKept(std::string_view dir, const util::Clock& clock) {
  {
    std::lock_guard lock(write_mu_);
    auto it = kept_.find(dir);
    if (it == kept_.end() || it->second.empty()) return;
  }
  SpoolRecords(dir, {}, clock).IgnoreError();  // a failure is logged and the records stay kept
}

void Spool::ResendPass(std::string_view dir, const ResendSeams& seams) {
  WriteKept(dir, seams.clock);
  {
    // Other programs may fill the disk while nothing is spooled.
    std::lock_guard lock(write_mu_);
    BoundFolder(dir);
  }
  const std::vector<SpoolFile> files = getFileNameArr(UnixSeconds(seams.clock), dir);
  if (files.empty()) return;
  LatestFileName.store(files.back().number);
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    if (ReadThroughBuff(JoinPath(dir, it->name), seams) == ResendResult::kKept) return;
  }
}

void Spool::FillPointTimmer(std::string dir, std::stop_token stop, ResendSeams seams) {
  while (util::SleepFor(seconds(1), stop)) ResendPass(dir, seams);
}

void Spool::ModifyFileState(std::string_view name, bool writing) {
  FileStateMap.Set(std::string(name), writing);
}

bool Spool::GetFileState(std::string_view name) { return FileStateMap.Get(name).value_or(false); }

Spool& GSpool() {
  static auto* const spool = new Spool(GTransferClient(), core::Config);
  return *spool;
}

}  // namespace agent::delivery
