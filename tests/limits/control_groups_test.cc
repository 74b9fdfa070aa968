#include "limits/control_groups.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "limits/limits_fixture.h"
#include "support/agent_log.h"

namespace agent::limits {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using testing::LogWatch;
using ::testing::Pair;

// cgroup v1 as a systemd host mounts it: a tmpfs parent, one mount per controller.
constexpr char kHybridMounts[] =
    "tmpfs /sys/fs/cgroup tmpfs ro,nosuid,nodev,noexec,mode=755 0 0\n"
    "cgroup2 /sys/fs/cgroup/unified cgroup2 rw,nosuid,nodev,noexec,relatime 0 0\n"
    "cgroup /sys/fs/cgroup/memory cgroup rw,nosuid,nodev,noexec,relatime,memory 0 0\n"
    "cgroup /sys/fs/cgroup/cpu cgroup rw,nosuid,nodev,noexec,relatime,cpu 0 0\n";

const std::vector<std::string> kCpuFiles = {"cpu.cfs_period_us", "cpu.cfs_quota_us",
                                            "cgroup.procs"};
const std::vector<std::string> kMemoryFiles = {"memory.limit_in_bytes", "cgroup.procs"};

constexpr char kCpuGroup[] = "/sys/fs/cgroup/cpu/talvor3_agent";
constexpr char kMemoryGroup[] = "/sys/fs/cgroup/memory/talvor3_agent";

core::GlobalConfig Limits(double cpu, int32_t memory, bool cpu_disable = false,
                          bool memory_disable = false) {
  core::GlobalConfig config;
  config.Limit.mutate() = {
      .CpuDisable = cpu_disable, .MemoryDisable = memory_disable, .Cpu = cpu, .Memory = memory};
  return config;
}

CGroupSwitch Switches(bool cpu, bool memory) {
  CGroupSwitch switches;
  switches.cpu = cpu;
  switches.memory = memory;
  return switches;
}

TEST(FindMountPointTest, EachControllerFromTheFirstCgroupMountNamingIt) {
  struct Case {
    std::string name;
    std::string mounts;
    std::string cpu, memory;  // below the root; "" for none
    std::string error;
  };
  const Case cases[] = {
      {"hybrid host, memory listed first", kHybridMounts, kCpuGroup, kMemoryGroup, ""},
      {"cpu and cpuacct in one mount",
       "cgroup /sys/fs/cgroup/cpu,cpuacct cgroup rw,nosuid,cpu,cpuacct 0 0\n"
       "cgroup /sys/fs/cgroup/memory cgroup rw,memory 0 0\n",
       "/sys/fs/cgroup/cpu,cpuacct/talvor3_agent", kMemoryGroup, ""},
      {"cpuset and cpuacct are not cpu",
       "cgroup /sys/fs/cgroup/cpuset cgroup rw,cpuset 0 0\n"
       "cgroup /sys/fs/cgroup/cpuacct cgroup rw,cpuacct 0 0\n",
       "", "", ""},
      {"a tmpfs parent with only the memory controller",
       "tmpfs /sys/fs/cgroup tmpfs rw,mode=755 0 0\n"
       "cgroup /sys/fs/cgroup/memory cgroup rw,memory 0 0\n",
       "", kMemoryGroup, ""},
      {"a second mount of a controller is ignored",
       "cgroup /run/private/memory cgroup rw,memory 0 0\n"
       "cgroup /sys/fs/cgroup/memory cgroup rw,memory 0 0\n",
       "", "/run/private/memory/talvor3_agent", ""},
      {"only the unified hierarchy", "cgroup2 /sys/fs/cgroup cgroup2 rw,nsdelegate 0 0\n", "", "",
       "cgroup is not mount"},
      {"no mounts at all", "", "", "", "cgroup is not mount"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LimitsFixture fixture;
    fixture.WriteMounts(c.mounts);
    const absl::StatusOr<CGroupDirs> dirs = findCGroupsMountPoint(fixture.host());
    if (!c.error.empty()) {
      EXPECT_EQ(dirs.status().message(), c.error);
      continue;
    }
    ASSERT_TRUE(dirs.ok()) << dirs.status();
    EXPECT_EQ(dirs->cpu, c.cpu.empty() ? "" : fixture.Path(c.cpu));
    EXPECT_EQ(dirs->memory, c.memory.empty() ? "" : fixture.Path(c.memory));
  }
}

TEST(FindMountPointTest, AnUnreadableMountsFileIsAnErrorAndLogged) {
  LimitsFixture fixture;  // no mounts file written
  LogWatch log;
  EXPECT_FALSE(findCGroupsMountPoint(fixture.host()).ok());
  EXPECT_EQ(log.Lines("[ERROR][cgroup][findCGroupsMountPoint] read " + fixture.host().mounts_file +
                      " failed:")
                .size(),
            1u)
      << log.Text();
}

TEST(SetCGroupSwitchTest, ConfigurationAndKernelRelease) {
  struct Case {
    std::string name;
    core::GlobalConfig config;
    std::string release;
    bool cpu, memory;
    std::string version;
  };
  const Case cases[] = {
      {"both on", Limits(20, 300), "6.1.0-18-amd64", true, true, "6.1.0-18-amd64"},
      {"cpu disabled", Limits(20, 300, true, false), "5.10.0", false, true, "5.10.0"},
      {"both disabled", Limits(20, 300, true, true), "5.10.0", false, false, "5.10.0"},
      {"a 2.6 kernel turns both off", Limits(20, 300), "2.6.32-754.el6.x86_64", false, false,
       "2.6.32-754.el6.x86_64"},
      {"uname failed: the configuration stands", Limits(20, 300, false, true), "", true, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CGroupSwitch switches = SetCGroupSwitch(c.config, c.release);
    EXPECT_EQ(switches.cpu, c.cpu);
    EXPECT_EQ(switches.memory, c.memory);
    EXPECT_EQ(switches.ReleaseVersion, c.version);
  }
}

// The values are 64-bit: 4096 MiB in bytes does not fit 32 bits, and limit.cpu is clamped before
// it becomes an integer.
TEST(LimitValuesTest, QuotaAndMemoryLimit) {
  struct CpuCase {
    double cpu;
    int64_t quota;
  };
  for (const CpuCase& c : std::vector<CpuCase>{
           {0, 1000},
           {-3, 1000},
           {0.7, 1000},
           {50, 50000},
           {250.9, 250000},
           {1e300, 1'000'000'000'000},
           {std::numeric_limits<double>::infinity(), 1'000'000'000'000},
           {std::nan(""), 1000},
       }) {
    EXPECT_EQ(CpuQuotaUs(Limits(c.cpu, 0)), c.quota) << c.cpu;
  }
  constexpr uint64_t k64GiB = 64ull << 20;  // kB
  struct MemoryCase {
    int32_t memory;
    uint64_t mem_total;
    int64_t bytes;
  };
  for (const MemoryCase& c : std::vector<MemoryCase>{
           {512, k64GiB, 536870912},
           {4096, k64GiB, 4294967296},
           {std::numeric_limits<int32_t>::max(), 0, int64_t{2147483647} << 20},
           {0, 0, 1048576},
           {-7, k64GiB, 1048576},
           {512, 133'169'152, 536870912},  // exactly 127 GiB keeps the setting
           {512, 133'169'153, 1073741824},
           {0, 1ull << 40, 1073741824},
       }) {
    EXPECT_EQ(MemoryLimitBytes(Limits(0, c.memory), c.mem_total), c.bytes)
        << c.memory << " MiB on " << c.mem_total << " kB";
  }
}

// A host whose controllers are mounted and whose groups have the kernel's control files.
void MakeHybridHost(LimitsFixture& fixture) {
  fixture.WriteMounts(kHybridMounts);
  fixture.MakeFolder(kCpuGroup, kCpuFiles);
  fixture.MakeFolder(kMemoryGroup, kMemoryFiles);
}

std::string Pid() { return absl::StrCat(getpid()); }

class StartCGroupTest : public ::testing::Test {
 protected:
  void SetUp() override { MakeHybridHost(fixture_); }

  LimitsFixture fixture_;
};

TEST_F(StartCGroupTest, WritesTheLimitsJoinsBothGroupsAndSetsThePriority) {
  LogWatch log;
  StartCGroup(fixture_.host(), Switches(true, true), Limits(20, 4096), 64ull << 20);
  EXPECT_EQ(fixture_.Read(std::string(kCpuGroup) + "/cpu.cfs_period_us"), "100000");
  EXPECT_EQ(fixture_.Read(std::string(kCpuGroup) + "/cpu.cfs_quota_us"), "20000");
  EXPECT_EQ(fixture_.Read(std::string(kCpuGroup) + "/cgroup.procs"), Pid());
  EXPECT_EQ(fixture_.Read(std::string(kMemoryGroup) + "/memory.limit_in_bytes"), "4294967296");
  EXPECT_EQ(fixture_.Read(std::string(kMemoryGroup) + "/cgroup.procs"), Pid());
  EXPECT_THAT(fixture_.pauses(), ElementsAre(std::chrono::seconds(2)));
  EXPECT_THAT(fixture_.nice(), Contains(Pair(static_cast<pid_t>(syscall(SYS_gettid)), -5)));
  EXPECT_EQ(log.Lines("[INFO][cgroup][StartCGroup] Memory <= 127GB, 67108864, set cgroup limit "
                      "memory as 4294967296")
                .size(),
            1u)
      << log.Text();
  EXPECT_EQ(log.Lines("[ERROR]").size(), 0u) << log.Text();
}

TEST(StartCGroupSwitchTest, SwitchedOffGroupsAreNeitherWrittenNorJoined) {
  struct Case {
    std::string name;
    CGroupSwitch switches;
    bool cpu_written, memory_written;
  };
  const Case cases[] = {
      {"both off", Switches(false, false), false, false},
      {"cpu only", Switches(true, false), true, false},
      {"memory only", Switches(false, true), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LimitsFixture fixture;
    MakeHybridHost(fixture);
    StartCGroup(fixture.host(), c.switches, Limits(50, 2048), 0);
    EXPECT_EQ(fixture.Read(std::string(kCpuGroup) + "/cpu.cfs_quota_us"),
              c.cpu_written ? "50000" : "");
    EXPECT_EQ(fixture.Read(std::string(kCpuGroup) + "/cgroup.procs"), c.cpu_written ? Pid() : "");
    EXPECT_EQ(fixture.Read(std::string(kMemoryGroup) + "/memory.limit_in_bytes"),
              c.memory_written ? "2147483648" : "");
    EXPECT_EQ(fixture.Read(std::string(kMemoryGroup) + "/cgroup.procs"),
              c.memory_written ? Pid() : "");
    // The priority is set whatever the switches say.
    EXPECT_FALSE(fixture.nice().empty());
  }
}

// Each missing control file stops its own chain: no period, no quota; no CPU membership, no
// memory membership. Nothing missing is ever created.
TEST(StartCGroupFailureTest, AFailedWriteStopsWhatDependsOnIt) {
  struct Case {
    std::string missing;  // below the root
    std::vector<std::string> written;
    std::vector<std::string> untouched;
    std::string error;
  };
  const std::string cpu(kCpuGroup), memory(kMemoryGroup);
  const Case cases[] = {
      {cpu + "/cpu.cfs_period_us",
       {cpu + "/cgroup.procs", memory + "/memory.limit_in_bytes", memory + "/cgroup.procs"},
       {cpu + "/cpu.cfs_quota_us"},
       "[ERROR][cgroup][LimitCpu] failed to set cgroups cpu.cfs_period_us,open "},
      {cpu + "/cpu.cfs_quota_us",
       {cpu + "/cpu.cfs_period_us", cpu + "/cgroup.procs", memory + "/cgroup.procs"},
       {},
       "[ERROR][cgroup][LimitCpu] failed to set cgroups cpu.cfs_quota_us,open "},
      {cpu + "/cgroup.procs",
       {cpu + "/cpu.cfs_quota_us", memory + "/memory.limit_in_bytes"},
       {memory + "/cgroup.procs"},
       "[ERROR][cgroup][AddTask] failed to add cpu tasks,open "},
      {memory + "/memory.limit_in_bytes",
       {cpu + "/cgroup.procs", memory + "/cgroup.procs"},
       {},
       "[ERROR][cgroup][LimitMem] failed to set cgroups memory.limit_in_bytes,open "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.missing);
    LimitsFixture fixture;
    MakeHybridHost(fixture);
    std::filesystem::remove(fixture.Path(c.missing));
    LogWatch log;
    StartCGroup(fixture.host(), Switches(true, true), Limits(50, 2048), 0);
    EXPECT_FALSE(fixture.Exists(c.missing));
    for (const std::string& file : c.written) EXPECT_NE(fixture.Read(file), "") << file;
    for (const std::string& file : c.untouched) EXPECT_EQ(fixture.Read(file), "") << file;
    EXPECT_EQ(log.Lines(c.error + fixture.Path(c.missing)).size(), 1u) << log.Text();
  }
}

// Where the mounts table names a controller's mount but the folder is no group (an ordinary
// folder), only the leaf folder is made: every write fails, and no file appears.
TEST(StartCGroupOnPlainFoldersTest, NothingButTheLeafIsCreated) {
  LimitsFixture fixture;
  fixture.WriteMounts(kHybridMounts);
  fixture.MakeFolder("/sys/fs/cgroup/cpu");
  fixture.MakeFolder("/sys/fs/cgroup/memory");
  LogWatch log;
  StartCGroup(fixture.host(), Switches(true, true), Limits(50, 2048), 0);
  for (const char* group : {kCpuGroup, kMemoryGroup}) {
    ASSERT_TRUE(fixture.Exists(group)) << group;
    EXPECT_TRUE(std::filesystem::is_empty(fixture.Path(group))) << group;
  }
  EXPECT_EQ(log.Lines("[ERROR][cgroup][LimitCpu] failed to set cgroups cpu.cfs_period_us").size(),
            1u);
  EXPECT_EQ(log.Lines("[ERROR][cgroup][AddTask] failed to add cpu tasks").size(), 1u);
}

// A tmpfs at the parent and no mount for the cpu controller: the CPU group is not made at all.
TEST(StartCGroupOnPlainFoldersTest, AControllerWithoutMountIsSkipped) {
  LimitsFixture fixture;
  fixture.WriteMounts(
      "tmpfs /sys/fs/cgroup tmpfs rw,mode=755 0 0\n"
      "cgroup /sys/fs/cgroup/memory cgroup rw,memory 0 0\n");
  fixture.MakeFolder(kMemoryGroup, kMemoryFiles);
  LogWatch log;
  StartCGroup(fixture.host(), Switches(true, true), Limits(50, 2048), 0);
  EXPECT_FALSE(fixture.Exists("/sys/fs/cgroup/cpu"));
  EXPECT_EQ(fixture.Read(std::string(kMemoryGroup) + "/cgroup.procs"), Pid());
  EXPECT_EQ(
      log.Lines("[ERROR][cgroup][StartCGroup] start cgroup failed,no cgroup mount has the cpu "
                "controller")
          .size(),
      1u)
      << log.Text();
}

TEST(StartCGroupOnPlainFoldersTest, OnlyTheUnifiedHierarchyLeavesTheAgentUnconfined) {
  LimitsFixture fixture;
  fixture.WriteMounts("cgroup2 /sys/fs/cgroup cgroup2 rw,nsdelegate 0 0\n");
  LogWatch log;
  StartCGroup(fixture.host(), Switches(true, true), Limits(50, 2048), 0);
  EXPECT_EQ(
      log.Lines("[ERROR][cgroup][StartCGroup] start cgroup failed,cgroup is not mount").size(), 1u)
      << log.Text();
  EXPECT_FALSE(fixture.Exists("/sys"));
  EXPECT_FALSE(fixture.nice().empty());
}

// limit.memory missing means 1 MiB: the kernel would kill the agent once it joined. The memory
// group is skipped; the CPU group stands.
TEST_F(StartCGroupTest, AMemoryLimitBelowTwiceTheResidentMemoryIsSkipped) {
  LogWatch log;
  StartCGroup(fixture_.host(), Switches(true, true), Limits(50, 0), 0);
  EXPECT_EQ(fixture_.Read(std::string(kMemoryGroup) + "/memory.limit_in_bytes"), "");
  EXPECT_EQ(fixture_.Read(std::string(kMemoryGroup) + "/cgroup.procs"), "");
  EXPECT_EQ(fixture_.Read(std::string(kCpuGroup) + "/cgroup.procs"), Pid());
  EXPECT_EQ(
      log.Lines("[WARN][cgroup][StartCGroup] memory group skipped: the limit 1048576 is below "
                "twice the agent's resident memory")
          .size(),
      1u)
      << log.Text();
}

TEST_F(StartCGroupTest, AWaitCutShortSkipsTheStep) {
  fixture_.host().pause = [](std::chrono::seconds) { return false; };
  StartCGroup(fixture_.host(), Switches(true, true), Limits(50, 2048), 0);
  DeleteCGroupsMountPoint(fixture_.host());
  EXPECT_TRUE(fixture_.nice().empty());
  EXPECT_EQ(fixture_.Read(std::string(kCpuGroup) + "/cgroup.procs"), "");
  EXPECT_TRUE(fixture_.Exists(kCpuGroup));
}

TEST(DeleteCGroupsTest, RemovesEmptyGroupsAndKeepsOnesThatCannotGo) {
  LimitsFixture fixture;
  fixture.WriteMounts(kHybridMounts);
  fixture.MakeFolder(kCpuGroup);
  // An ordinary folder with files cannot be removed, as a group with members cannot.
  fixture.MakeFolder(kMemoryGroup, kMemoryFiles);
  LogWatch log;
  DeleteCGroupsMountPoint(fixture.host());
  EXPECT_FALSE(fixture.Exists(kCpuGroup));
  EXPECT_TRUE(fixture.Exists("/sys/fs/cgroup/cpu"));
  EXPECT_TRUE(fixture.Exists(kMemoryGroup));
  EXPECT_EQ(log.Lines("[ERROR][cgroup][removeFile]  remove file err: remove " +
                      fixture.Path(kMemoryGroup))
                .size(),
            1u)
      << log.Text();
  EXPECT_THAT(fixture.pauses(), ElementsAre(std::chrono::seconds(2)));

  // Nothing left to remove, and a host without a hierarchy: nothing happens but a log line.
  DeleteCGroupsMountPoint(fixture.host());
  fixture.WriteMounts("");
  DeleteCGroupsMountPoint(fixture.host());
  EXPECT_EQ(log.Lines("[ERROR][cgroup][deleteCGroupsMountPoint] start cgroup failed,cgroup is not "
                      "mount")
                .size(),
            1u)
      << log.Text();
}

}  // namespace
}  // namespace agent::limits
