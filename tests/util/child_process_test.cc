#include "util/sys/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"
#include "util/sys/file_helpers.h"

namespace agent::util {
namespace {

using agent::testing::Eventually;
using agent::testing::TempDir;
using namespace std::chrono_literals;

// Neither running nor a zombie.
bool ProcessGone(pid_t pid) { return !IsExist("/proc/" + std::to_string(pid)); }

SpawnOptions Command(std::vector<std::string> argv, bool capture_stdout = false) {
  SpawnOptions options;
  options.argv = std::move(argv);
  options.capture_stdout = capture_stdout;
  return options;
}

TEST(RunWithTimeoutTest, ExitStatusAndSignalTexts) {
  struct Case {
    std::string script;
    std::string error;
  };
  const Case cases[] = {
      {"exit 0", ""},
      {"exit 3", "exit status 3"},
      {"kill -9 $$", "signal: killed"},
      {"kill -TERM $$", "signal: terminated"},
  };
  for (const Case& c : cases) {
    absl::StatusOr<Child> child = StartChild(Command({"sh", "-c", c.script}));
    ASSERT_TRUE(child.ok()) << child.status();
    CmdRunResult run = RunWithTimeout(*child, 5s);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.error.message(), c.error) << c.script;
    // Reaped by the wait itself: nothing left for anybody.
    EXPECT_EQ(waitpid(child->pid(), nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
}

TEST(RunWithTimeoutTest, OptionsReachTheChild) {
  TempDir dir;
  SpawnOptions options = Command({"sh", "-c", "pwd; echo \"$GREETING\"; echo oops >&2; cat"});
  options.dir = dir.path().string();
  options.env = std::vector<std::string>{"GREETING=hello", "PATH=/usr/bin:/bin"};
  options.capture_stdout = true;
  options.capture_stderr = true;  // and stdin is empty: cat ends at once
  absl::StatusOr<Child> child = StartChild(options);
  ASSERT_TRUE(child.ok()) << child.status();
  CmdRunResult run = RunWithTimeout(*child, 5s);
  EXPECT_TRUE(run.error.ok()) << run.error;
  EXPECT_EQ(child->output(), dir.path().string() + "\nhello\n");
  EXPECT_EQ(child->error_output(), "oops\n");
}

TEST(RunWithTimeoutTest, StartFailures) {
  EXPECT_FALSE(StartChild(Command({"/nonexistent/program"})).ok());
  SpawnOptions bad_dir = Command({"true"});
  bad_dir.dir = "/nonexistent/dir";
  EXPECT_FALSE(StartChild(bad_dir).ok());
  EXPECT_FALSE(StartChild(Command({})).ok());
}

// Output printed before the time-out is kept for callers that still parse it.
TEST(RunWithTimeoutTest, TimeoutKeepsEarlyOutput) {
  absl::StatusOr<Child> child =
      StartChild(Command({"sh", "-c", "echo early; exec sleep 5"}, /*capture_stdout=*/true));
  ASSERT_TRUE(child.ok()) << child.status();
  CmdRunResult run = RunWithTimeout(*child, 300ms);
  EXPECT_TRUE(run.timed_out);
  EXPECT_TRUE(run.error.ok()) << run.error;
  EXPECT_EQ(child->output(), "early\n");
  EXPECT_TRUE(Eventually([&] { return ProcessGone(child->pid()); }));
}

// Output past a stream's limit ends the wait at once: the group is killed, what fit is kept.
TEST(RunWithTimeoutTest, OutputLimits) {
  struct Case {
    std::string script;
    std::string error;
    size_t out_size;
    size_t err_size;
  };
  const Case cases[] = {
      {"head -c 4096 /dev/zero; head -c 100 /dev/zero >&2", "", 4096, 100},
      {"exec yes", "standard output over 4096 bytes, process group killed", 4096, 0},
      {"exec yes >&2", "standard error over 100 bytes, process group killed", 0, 100},
  };
  for (const Case& c : cases) {
    SpawnOptions options = Command({"sh", "-c", c.script}, /*capture_stdout=*/true);
    options.capture_stderr = true;
    options.stdout_limit = 4096;
    options.stderr_limit = 100;
    absl::StatusOr<Child> child = StartChild(options);
    ASSERT_TRUE(child.ok()) << child.status();
    CmdRunResult run = RunWithTimeout(*child, 20s);
    EXPECT_FALSE(run.timed_out) << c.script;
    EXPECT_EQ(run.error.message(), c.error) << c.script;
    EXPECT_EQ(child->output().size(), c.out_size) << c.script;
    EXPECT_EQ(child->error_output().size(), c.err_size) << c.script;
    EXPECT_TRUE(Eventually([&] { return ProcessGone(child->pid()); })) << c.script;
  }
}

// A child dropped without a wait must not stay behind, running or as a zombie.
TEST(ChildTest, DroppedChildIsKilledAndReaped) {
  pid_t pid;
  {
    absl::StatusOr<Child> child = StartChild(Command({"sleep", "5"}));
    ASSERT_TRUE(child.ok()) << child.status();
    pid = child->pid();
    Child moved = *std::move(child);  // the moved-from shell must not act on the pid
  }
  EXPECT_TRUE(Eventually([&] { return ProcessGone(pid); }));
}

}  // namespace
}  // namespace agent::util
