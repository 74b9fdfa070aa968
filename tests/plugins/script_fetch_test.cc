#include "plugins/script_fetch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "standin/http_server.h"
#include "support/agent_log.h"
#include "test_util.h"
#include "util/md5.h"

namespace agent::plugins {
namespace {

using testing::LogWatch;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

constexpr char kOld[] = "#!/bin/sh\necho old\n";
constexpr char kNew[] = "#!/bin/sh\necho new\n";

mode_t Mode(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::set<std::string> Entries(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Scripts served by the stand-in's HTTP script server from a folder of their own.
class ScriptFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    absl::StatusOr<std::unique_ptr<standin::HttpServer>> started =
        standin::HttpServer::Start(0, {served_.path().string(), {}, {}});
    ASSERT_TRUE(started.ok()) << started.status();
    http_ = *std::move(started);
  }

  std::string Local(std::string_view name) const { return plugin_dir_.File(name); }

  TempDir served_;
  TempDir plugin_dir_;
  std::unique_ptr<standin::HttpServer> http_;
};

TEST(ScriptPathTest, OneSlashBetweenFolderAndPlainName) {
  EXPECT_EQ(*ScriptPath("/opt/plugins", "a.sh"), "/opt/plugins/a.sh");
  EXPECT_EQ(*ScriptPath("/opt/plugins/", "a.sh"), "/opt/plugins/a.sh");
  EXPECT_EQ(*ScriptPath("plugins", "a.sh"), "plugins/a.sh");
  for (const char* name : {"", "../a.sh", "sub/a.sh", "/etc/passwd", ".."}) {
    absl::StatusOr<std::string> path = ScriptPath("/opt/plugins", name);
    EXPECT_EQ(path.status().message(),
              absl::StrFormat("script name \"%s\" is not a plain file name", name));
  }
  EXPECT_EQ(ScriptPath("", "a.sh").status().message(), "plugin.dir is not set");
}

TEST_F(ScriptFetchTest, CheckScriptOutcomes) {
  const std::string old_md5 = util::Md5Hex(kOld), new_md5 = util::Md5Hex(kNew);
  const struct Case {
    std::string what;
    std::optional<std::string> served;  // at the download address
    std::optional<std::string> local;   // in the plugin folder before the check
    std::string checksum;
    std::string error;                 // empty: success
    std::optional<std::string> after;  // in the plugin folder after the check
    bool downloads;
  } cases[] = {
      {"missing, served", kNew, std::nullopt, new_md5, "", kNew, true},
      {"present and right", std::nullopt, kOld, old_md5, "", kOld, false},
      {"changed, served", kNew, kOld, new_md5, "", kNew, true},
      {"missing, served bytes differ", kOld, std::nullopt, new_md5,
       absl::StrFormat("downloaded script md5sum %s is not %s", old_md5, new_md5), std::nullopt,
       true},
      {"changed, served bytes differ", kOld, kOld, new_md5,
       absl::StrFormat("downloaded script md5sum %s is not %s", old_md5, new_md5), kOld, true},
      {"missing, not served", std::nullopt, std::nullopt, new_md5,
       "download script failed, StatusCode:404", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(served_.File("a.sh"));
    std::filesystem::remove(Local("a.sh"));
    if (c.served) WriteFile(served_.File("a.sh"), *c.served);
    if (c.local) {
      WriteFile(Local("a.sh"), *c.local);
      chmod(Local("a.sh").c_str(), 0644);
    }
    const LogWatch log;

    const absl::Status status =
        checkScript(http_->prefix(), plugin_dir_.path().string(), "a.sh", c.checksum);

    EXPECT_EQ(status.message(), c.error);
    if (c.after) {
      EXPECT_EQ(ReadFile(Local("a.sh")), *c.after);
      if (status.ok()) {
        EXPECT_EQ(Mode(Local("a.sh")), 0755u);
      }
      EXPECT_EQ(Entries(plugin_dir_.path()), std::set<std::string>{"a.sh"});  // no leftovers
    } else {
      EXPECT_TRUE(Entries(plugin_dir_.path()).empty());
    }
    EXPECT_EQ(log.Lines("[INFO][plugins][downloadScript] download script a.sh from ").size(),
              c.downloads ? 1u : 0u);
  }
}

TEST_F(ScriptFetchTest, RefusedNameTouchesNothing) {
  const LogWatch log;
  const absl::Status status =
      checkScript(http_->prefix(), plugin_dir_.path().string(), "../a.sh", util::Md5Hex(kNew));
  EXPECT_EQ(status.message(), "script name \"../a.sh\" is not a plain file name");
  EXPECT_TRUE(log.Lines("[plugins][downloadScript]").empty());
  EXPECT_TRUE(Entries(plugin_dir_.path()).empty());
}

// The old bytes stay with whoever has the script open (a running interpreter reads it as it goes).
TEST_F(ScriptFetchTest, DownloadReplacesTheFileRatherThanRewritingIt) {
  WriteFile(Local("a.sh"), kOld);
  const int running = open(Local("a.sh").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(running, 0);
  WriteFile(served_.File("a.sh"), kNew);

  ASSERT_TRUE(
      downloadScript(http_->prefix(), plugin_dir_.path().string(), "a.sh", util::Md5Hex(kNew))
          .ok());

  EXPECT_EQ(ReadFile(Local("a.sh")), kNew);
  char buffer[64] = {};
  EXPECT_EQ(read(running, buffer, sizeof buffer), static_cast<ssize_t>(sizeof kOld - 1));
  EXPECT_EQ(std::string(buffer), kOld);
  close(running);
}

TEST_F(ScriptFetchTest, BodyOverTheLimitIsRefused) {
  const std::string body(kScriptBodyLimit + 1, '#');
  WriteFile(served_.File("big.sh"), body);
  const absl::Status status =
      downloadScript(http_->prefix(), plugin_dir_.path().string(), "big.sh", util::Md5Hex(body));
  EXPECT_EQ(status.message(), absl::StrFormat("Get \"%sbig.sh\": body over %d bytes",
                                              http_->prefix(), kScriptBodyLimit));
  EXPECT_TRUE(Entries(plugin_dir_.path()).empty());
}

TEST_F(ScriptFetchTest, UnreachableServer) {
  const std::string prefix = http_->prefix();
  http_->Stop();
  const LogWatch log;
  const absl::Status status =
      downloadScript(prefix, plugin_dir_.path().string(), "a.sh", util::Md5Hex(kNew));
  EXPECT_TRUE(
      std::string(status.message()).starts_with(absl::StrFormat("Get \"%sa.sh\": ", prefix)))
      << status;
  EXPECT_EQ(
      log.Lines(absl::StrFormat("[plugins][downloadScript] http server:%sa.sh ,error:Get", prefix))
          .size(),
      1u);
  EXPECT_TRUE(Entries(plugin_dir_.path()).empty());
}

}  // namespace
}  // namespace agent::plugins
