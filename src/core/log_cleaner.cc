#include "core/log_cleaner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "core/config.h"
#include "core/logger.h"

namespace agent::core {
namespace {


// A log file's place in the sequence: the date of its name, then its index within the day.
struct Rank {
  std::string date;
  int idx = 0;
  friend auto operator<=>(const Rank&, const Rank&) = default;
};

struct LogFile {
  std::string path;
  std::chrono::system_clock::time_point modified;
  std::optional<Rank> rank;  // none for a name the logger would not have made
  bool open = false;         // the file the logger appends to
};

std::optional<Rank> RankOf(const std::string& name, std::string_view prefix,
                           std::string_view suffix) {
  const std::string_view date = std::string_view(name).substr(prefix.size(), 8);
  if (date.size() != 8 || !std::all_of(date.begin(), date.end(), [](char c) {
        return absl::ascii_isdigit(static_cast<unsigned char>(c));
      })) {
    return std::nullopt;
  }
  absl::StatusOr<int> idx = ParseIdx(name, "", prefix, suffix);
  if (!idx.ok()) return std::nullopt;
  return Rank{std::string(date), *idx};
}

void Remove(const std::string& path) {
  if (unlink(path.c_str()) != 0) {
    ERRORF("[cron][CleanLog] remove log %s failed: %s", path, std::strerror(errno));
  } else {
    INFOF("[cron][CleanLog] remove log %s success", path);
  }
}

}  // namespace

void cleanLog(ConfigStore& store, std::chrono::system_clock::time_point now) {
  const std::shared_ptr<const GlobalConfig> config = store.Current();
  const LogConfig& log = *config->Log;
  if (log.Logprefix.empty()) return;
  const int64_t retention = LogRetentionSeconds(*config);
  if (retention != log.Logretention) {
    store.WriteBack([](GlobalConfig& record) {
      if (record.Log->Logretention < kMinLogRetentionSeconds) {
        record.Log.mutate().Logretention = kMinLogRetentionSeconds;
      }
    });
  }

  std::error_code ec;
  const std::filesystem::path dir =
      std::filesystem::absolute(log.Logdir.empty() ? "." : log.Logdir, ec);
  if (ec) {
    ERRORF("[cron][CleanLog] can not get absolute path of log %s", ec.message());
    return;
  }
  std::vector<std::string> names;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) {
    ERRORF("[cron][CleanLog] read log dir failed:%s", ec.message());
    return;
  }
  std::sort(names.begin(), names.end());

  // Not the highest date and index: at start the logger continues the day's most recently
  // modified file, which may have a lower index than another of the day.
  std::optional<Logger::FileId> open_file;
  if (const std::shared_ptr<Logger> logger = Glogger()) open_file = logger->CurrentFile();

  const std::string_view suffix = LogSuffix(*config);
  std::vector<LogFile> files;
  for (const std::string& name : names) {
    if (!absl::StartsWith(name, log.Logprefix)) continue;
    const std::string path = (dir / name).string();
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    files.push_back(
        {path,
         std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                               std::chrono::nanoseconds(st.st_mtim.tv_nsec)),
         RankOf(name, log.Logprefix, suffix), open_file == Logger::FileId{st.st_dev, st.st_ino}});
  }

  // The logger's file stays however long ago it last wrote to it.
  std::vector<LogFile> kept;
  for (LogFile& file : files) {
    if (!file.open && file.modified < now - std::chrono::seconds(retention)) {
      Remove(file.path);
    } else if (file.rank) {
      kept.push_back(std::move(file));
    }
  }

  const int64_t size = LogSizeMb(*config);
  const int64_t keep = log.Logtotalsize / size;
  if (keep < 1) {
    WARNF(
        "[cron][CleanLog] logtotalsize %d / logsize %d keeps no file, files are only deleted by "
        "age",
        log.Logtotalsize, size);
    return;
  }
  if (static_cast<int64_t>(kept.size()) <= keep) return;
  std::stable_sort(kept.begin(), kept.end(),
                   [](const LogFile& a, const LogFile& b) { return *a.rank > *b.rank; });
  for (size_t i = static_cast<size_t>(keep) + 1; i < kept.size(); ++i) {
    if (!kept[i].open) Remove(kept[i].path);
  }
}

}  // namespace agent::core
