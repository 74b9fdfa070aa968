#include "core/log_cleaner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "core/config.h"
#include "support/agent_log.h"
#include "support/test_config.h"
#include "test_util.h"

namespace agent::core {
namespace {

using agent::testing::Eventually;
using agent::testing::LogWatch;
using agent::testing::TempDir;
using agent::testing::TestConfig;
using agent::testing::WriteFile;
using std::chrono::hours;
using std::chrono::minutes;
using Clock = std::chrono::system_clock;

const Clock::time_point kNow = Clock::now();

struct LogSettings {
  std::string prefix = "agent";
  int64_t size = 50;
  int64_t total = 500;
  int64_t retention = 3600;
};

GlobalConfig LogIn(const std::string& logdir, const LogSettings& settings) {
  GlobalConfig config;
  LogConfig& log = config.Log.mutate();
  log.Logdir = logdir;
  log.Logprefix = settings.prefix;
  log.Logsize = settings.size;
  log.Logtotalsize = settings.total;
  log.Logretention = settings.retention;
  return config;
}

// Creates dir/name, last modified `age` before kNow.
void MakeFile(const TempDir& dir, const std::string& name, Clock::duration age = minutes(1)) {
  WriteFile(dir.File(name), "line\n");
  const auto since_epoch = (kNow - age).time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  const timespec times[2] = {{seconds.count(), 0}, {seconds.count(), 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, dir.File(name).c_str(), times, 0), 0);
}

// agent<date><idx>.log for each index.
std::vector<std::string> Names(std::string_view date, int from, int to) {
  std::vector<std::string> names;
  for (int idx = from; idx <= to; ++idx)
    names.push_back(absl::StrFormat("agent%s%d.log", date, idx));
  return names;
}

std::vector<std::string> Remaining(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> Sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(CleanLogTest, IndexPassKeepsTheNewestFilesByDateAndIndex) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    int64_t size;
    int64_t total;
    std::vector<std::string> remaining;
  };
  const std::vector<Case> cases = {
      {"sixteen indexes, keep 10", Names("20261214", 0, 15), 50, 500, Names("20261214", 5, 15)},
      {"eleven indexes, keep 10", Names("20261214", 0, 10), 50, 500, Names("20261214", 0, 10)},
      {"logsize 0 counts as 50", Names("20261214", 0, 15), 0, 500, Names("20261214", 5, 15)},
      // After a restart today's indexes start again at 0, below yesterday's: today's stay,
      // including the file being written, and yesterday's oldest go.
      {"restart below yesterday's indexes",
       Concat(Names("20261213", 20, 30), Names("20261214", 0, 2)), 50, 500,
       Concat(Names("20261213", 23, 30), Names("20261214", 0, 2))},
      // The day's index carries over midnight: both files of index 5 count.
      {"index carried over midnight", Concat(Names("20261213", 0, 5), Names("20261214", 5, 9)), 50,
       250, Concat(Names("20261213", 5, 5), Names("20261214", 5, 9))},
      {"a keep count below 1 deletes nothing by index", Names("20261214", 0, 15), 50, 0,
       Names("20261214", 0, 15)},
      {"a negative total likewise", Names("20261214", 0, 15), 50, -1, Names("20261214", 0, 15)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const std::string& name : c.files) MakeFile(dir, name);
    TestConfig config(
        LogIn(dir.path().string(), {.size = c.size, .total = c.total, .retention = 7 * 24 * 3600}));
    LogWatch log;
    cleanLog(config, kNow);
    EXPECT_EQ(Remaining(dir), Sorted(c.remaining));
    EXPECT_EQ(log.Lines("[WARN][cron][CleanLog] logtotalsize").size(), c.total < 1 ? 1u : 0u);
  }
}

TEST(CleanLogTest, AgePassRaisesTheRetentionToAnHourAndWritesItBack) {
  TempDir dir;
  MakeFile(dir, "agent202612130.log", hours(2));
  MakeFile(dir, "agent202612140.log", minutes(30));
  TestConfig config(LogIn(dir.path().string(), {.retention = 60}));
  LogWatch log;
  cleanLog(config, kNow);
  EXPECT_EQ(Remaining(dir), (std::vector<std::string>{"agent202612140.log"}));
  EXPECT_EQ(config.Current()->Log->Logretention, 3600);
  EXPECT_EQ(log.Lines(absl::StrCat("[INFO][cron][CleanLog] remove log ",
                                   dir.File("agent202612130.log"), " success"))
                .size(),
            1u);
}

TEST(CleanLogTest, OnlyFilesWithThePrefixAreTouchedAndTheNewestNeverIs) {
  TempDir dir;
  std::filesystem::create_directory(dir.File("agent-old"));
  MakeFile(dir, "fatal.log", hours(48));
  MakeFile(dir, "kernel.record", hours(48));
  MakeFile(dir, "agent.log", hours(48));
  MakeFile(dir, "agent202612120.log", hours(48));
  // The logger's file, quiet for longer than the retention.
  MakeFile(dir, "agent202612131.log", hours(2));
  MakeFile(dir, "agent202612130.log", hours(3));
  TestConfig config(LogIn(dir.path().string(), {}));
  cleanLog(config, kNow);
  EXPECT_EQ(Remaining(dir), (std::vector<std::string>{"agent-old", "agent202612131.log",
                                                      "fatal.log", "kernel.record"}));
}

TEST(CleanLogTest, OtherPrefixesFollowTheLoggersNameRules) {
  TempDir dir;
  for (const std::string& name : Names("20261214", 0, 4)) MakeFile(dir, "svc" + name.substr(5));
  TestConfig config(
      LogIn(dir.path().string(), {.prefix = "svc", .size = 10, .total = 20, .retention = 3600}));
  cleanLog(config, kNow);
  EXPECT_EQ(Remaining(dir),
            (std::vector<std::string>{"svc202612142.log", "svc202612143.log", "svc202612144.log"}));
}

TEST(CleanLogTest, EmptyPrefixDoesNothing) {
  TempDir dir;
  MakeFile(dir, "agent202612130.log", hours(48));
  TestConfig config(LogIn(dir.path().string(), {.prefix = "", .total = 0, .retention = 60}));
  cleanLog(config, kNow);
  EXPECT_EQ(Remaining(dir), (std::vector<std::string>{"agent202612130.log"}));
  EXPECT_EQ(config.Current()->Log->Logretention, 60);
}

TEST(CleanLogTest, MissingFolderEndsTheRoundWithAnError) {
  TempDir dir;
  TestConfig config(LogIn(dir.File("missing"), {}));
  LogWatch log;
  cleanLog(config, kNow);
  EXPECT_EQ(log.Lines("[ERROR][cron][CleanLog] read log dir failed:").size(), 1u);
}

}  // namespace
}  // namespace agent::core
