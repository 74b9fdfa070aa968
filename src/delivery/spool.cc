#include "delivery/spool.h"

#include <fcntl.h>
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

Spool::Spool(TransferClient& client, core::ConfigSource config)
    : client_(client), config_(std::move(config)) {}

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
  std::string buffer;
  buffer.reserve(2 * kWriteBufferSize);
  const auto flush = [&](const MetricValue& record) {
    if (absl::Status status = util::WriteAll(fd.get(), buffer); !status.ok()) {
      ERRORF("[cache][storeThroughBuff] Write data: %s error: %s\n", ToLogText(record),
             status.message());
    }
    buffer.clear();
  };
  for (const MetricValue& record : records) {
    // A value without a JSON form adds nothing: the record leaves an empty line.
    AppendJson(record, buffer).IgnoreError();
    buffer.push_back('\n');
    if (buffer.size() >= kWriteBufferSize) flush(record);
  }
  if (!buffer.empty()) flush(records.back());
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
      ERRORF("[receiver][ReadThroughBuff] unmarshal failed, content: %s, err=%s\n", *line,
             record.status().message());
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
    return stored;
  }
  // The records kept from earlier failures go first, in the order they came.
  kept.insert(kept.end(), records.begin(), records.end());
  absl::Status stored = StoreThroughBuff(JoinPath(dir, *name), kept);
  if (stored.ok()) kept.clear();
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
  kept.insert(kept.end(), records.begin(), records.end());
  if (kept.size() <= kMaxKeptRecords) return;
  const size_t dropped = kept.size() - kMaxKeptRecords;
  kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(dropped));
  ERRORF("[cache][SpoolRecords] no spool file in %s for %d kept records: the oldest %d dropped",
         dir, kept.size() + dropped, dropped);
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
