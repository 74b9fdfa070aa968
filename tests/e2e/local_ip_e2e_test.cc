// An agent whose configuration names no address finds its own, the local end of its connection to
// ZooKeeper, and sends its records under it; when no ZooKeeper server answers it does not start;
// a termination signal ends the search at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_format.h"
#include "support/test_services.h"
#include "support/zk_server.h"
#include "test_util.h"
#include "util/sys/child_process.h"

// Starts the agent with an empty `ip` and follows the address search through the records
// delivered, the captured standard error and the exit status. StartAgent hands the child a copy of
// the test's environment plus two variables, one of which sets the pause between dial attempts.
// That pause shapes each test: 0 lets the search finish quickly, while 600000 ms holds the agent
// inside it until a signal comes. Captured output is read once the child has ended; a running
// agent is watched through its log files with AgentLog.
extern char** environ;

namespace agent {
namespace {

using agent::testing::Eventually;
using agent::testing::ReadFile;
using agent::testing::ServiceHost;
using agent::testing::TempDir;
using agent::testing::TransferService;
using agent::testing::WriteFile;
using agent::testing::ZkServerTest;
using std::chrono::seconds;

// The agent with `config`, no SSH daemon configuration and `pause_ms` between dial attempts.
absl::StatusOr<util::Child> StartAgent(const TempDir& dir, std::string_view config, int pause_ms) {
  WriteFile(dir.File("cfg.json"), config);
  util::SpawnOptions options;
  options.argv = {AGENT_BINARY, "-c", dir.File("cfg.json")};
  options.dir = dir.path();
  // `env` is optional, and emplace makes it a present but empty list. The loop then copies the
  // test's own variables into it, up to the null pointer that ends `environ`.
  options.env.emplace();
  for (char** entry = environ; *entry != nullptr; ++entry) options.env->push_back(*entry);
  // Nothing creates this file, so the path points at no configuration.
  options.env->push_back("AGENT_SSHD_CONFIG=" + dir.File("no_sshd_config"));
  options.env->push_back(absl::StrFormat("AGENT_DISCOVERY_PAUSE_MS=%d", pause_ms));
  options.capture_stdout = true;
  options.capture_stderr = true;
  return util::StartChild(options);
}

// Counts overlapping matches, since each search resumes one character after the last match began:
// "aa" occurs twice in "aaa". An empty `what` matches at every position and gives the text's
// length plus one.
size_t CountOf(std::string_view text, std::string_view what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) {
    ++count;
  }
  return count;
}

// What the agent wrote to its log files under dir/log so far.
std::string AgentLog(const TempDir& dir) {
  std::string text;
  std::error_code ec;
  // With an error code, a directory that does not exist yet gives an empty range instead of an
  // exception, so polling may begin before the agent has created its log. The order of the files
  // is unspecified, so the joined text is good for searching but not for comparing positions.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path() / "log", ec)) {
    text += ReadFile(entry.path().string());
  }
  return text;
}

class LocalIpEndToEndTest : public ZkServerTest {};

TEST_F(LocalIpEndToEndTest, RecordsCarryTheAddressFoundThroughZooKeeper) {
  TransferService transfer;
  absl::StatusOr<std::unique_ptr<ServiceHost>> host = ServiceHost::Start({&transfer});
  ASSERT_TRUE(host.ok()) << host.status();
  TempDir dir;
  // The transfer address is given directly, which leaves ZooKeeper with one task here, finding the
  // agent's own address.
  absl::StatusOr<util::Child> agent =
      StartAgent(dir,
                 absl::StrFormat(R"({
      "ip": "", "zk": "%s",
      "transfer": {"addr": "%s", "enabled": true, "interval": 60, "timeout": 2},
      "interval": {"cpu": 1},
      "package": {"size": 100, "frequency": 1, "queuelen": 1000},
      "log": {"logdir": "log", "logprefix": "agent", "loglevel": "INFO"}})",
                                 server().ConnString(), (*host)->addr()),
                 /*pause_ms=*/0);
  ASSERT_TRUE(agent.ok()) << agent.status();

  // EXPECT rather than ASSERT, so that after a timeout the agent is still stopped and its
  // diagnostics are printed by the checks below.
  EXPECT_TRUE(transfer.updates().WaitFor(2, std::chrono::milliseconds(30000)));
  ASSERT_EQ(kill(agent->pid(), SIGTERM), 0);
  const util::CmdRunResult ended = util::RunWithTimeout(*agent, seconds(20));
  EXPECT_TRUE(ended.error.ok()) << ended.error;

  const std::string diag = agent->error_output();
  EXPECT_EQ(CountOf(diag, "[INFO][main][main] ip is not configured,resolve it"), 1u) << diag;
  EXPECT_EQ(CountOf(diag, "[INFO][config][InitLocalIp] get local ip success: 127.0.0.1"), 1u)
      << diag;
  // Counted because the loop would pass without checking anything if no record had arrived.
  size_t records = 0;
  for (const talvor3::TransferRequest& request : transfer.updates().All()) {
    for (const auto& record : request.metricvalues()) {
      EXPECT_EQ(record.endpoint(), "127.0.0.1");
      ++records;
    }
  }
  EXPECT_GT(records, 0u);
}

// The stated worst case: an empty `zk` is one empty entry, tried ten times.
TEST(LocalIpStartUpTest, NoReachableServerEndsStartUpWithStatusOne) {
  TempDir dir;
  absl::StatusOr<util::Child> agent = StartAgent(dir, R"({
      "ip": "", "zk": "", "log": {"logdir": "log", "logprefix": "agent"}})",
                                                 /*pause_ms=*/0);
  ASSERT_TRUE(agent.ok()) << agent.status();
  // The agent gets no signal and must give up by itself.
  const util::CmdRunResult ended = util::RunWithTimeout(*agent, seconds(30));
  ASSERT_FALSE(ended.timed_out);

  EXPECT_EQ(ended.error.message(), "exit status 1");
  const std::string diag = agent->error_output();
  // The text stops before the attempt's number, so all ten messages match the same string.
  EXPECT_EQ(CountOf(diag,
                    "[ERROR][config][InitLocalIp] get local addr failed dial tcp: missing "
                    "address dial count: "),
            10u)
      << diag;
  // The "60s" is fixed wording: with a pause of 0 the whole run has to fit into the 30 s allowed
  // above. The blank after `zk=` is followed by the line's end because the entry tried is empty.
  EXPECT_EQ(CountOf(diag, "[ERROR][config][InitLocalIp] get local addr failed after 60s,zk= \n"),
            1u)
      << diag;
  EXPECT_TRUE(absl::StrContains(
      diag, "[ERROR][config][InitLocalIp] get local addr failed from all zk in ZkList"))
      << diag;
  EXPECT_FALSE(absl::StrContains(agent->output(), "[main] start agent success"));
}

TEST(LocalIpStartUpTest, TerminationSignalEndsTheSearchAtOnce) {
  TempDir dir;
  absl::StatusOr<util::Child> agent = StartAgent(dir, R"({
      "ip": "", "zk": "", "log": {"logdir": "log", "logprefix": "agent"}})",
                                                 /*pause_ms=*/600000);
  ASSERT_TRUE(agent.ok()) << agent.status();
  // Once the logger is up, the signal meets an agent that is past its first start-up steps. The
  // log files are polled because the captured output is read after the end.
  ASSERT_TRUE(Eventually(
      [&dir] { return absl::StrContains(AgentLog(dir), "[main] logger init succeed"); }));
  ASSERT_EQ(kill(agent->pid(), SIGTERM), 0);
  const util::CmdRunResult ended = util::RunWithTimeout(*agent, seconds(20));
  ASSERT_FALSE(ended.timed_out);

  // The signal itself ends the process here, unlike in the first test, where a running agent turns
  // the same signal into a clean exit. Ending within 20 s shows that the ten-minute pause was cut
  // short.
  EXPECT_EQ(ended.error.message(), "signal: terminated");
  // Confirms that the agent had reached the address search before it died.
  EXPECT_TRUE(absl::StrContains(agent->error_output(), "ip is not configured,resolve it"))
      << agent->error_output();
}

}  // namespace
}  // namespace agent
