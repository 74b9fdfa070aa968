/*
 * Pins the metric catalogue that clients read. One test sends the overview through JSON text and
 * back, then checks its category keys, list lengths, the order of the cpu names and the exact
 * bytes of one label. The other walks the in-memory table directly to keep two process constants
 * out of it. Some checks go by position, so reordering a list fails them just as removing a metric
 * does.
 */
#include "collect/catalogue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nlohmann/json.hpp"

namespace agent::collect {
namespace {

TEST(CatalogueTest, OverviewJsonShape) {
  // Through text and back, as the HTTP API serves it.
  nlohmann::json overview = nlohmann::json::parse(MetricOverviewJson().dump());
  // Ten is the five null categories below plus cpu, disk, io, load and process, so a category
  // added without touching this test fails here.
  ASSERT_EQ(overview.size(), 10u);
  for (const char* absent : {"net", "memory", "socket", "kernel_log", "self_monitor"}) {
    // The key must be checked before it is indexed: on a non-const object, operator[] inserts a
    // null for a missing key, and the null check would then pass.
    ASSERT_TRUE(overview.contains(absent)) << absent;
    EXPECT_TRUE(overview[absent].is_null()) << absent;
  }
  const std::vector<std::string> want_cpu = {"sys.host.cpu.usage",
                                             "sys.host.cpu.iowait",
                                             "sys.host.cpu.irq",
                                             "sys.host.cpu.softirq",
                                             "sys.host.cpu.idle",
                                             "sys.host.cpu.user",
                                             "sys.host.cpu.nice",
                                             "sys.host.cpu.system",
                                             "sys.host.cpu.steal",
                                             "sys.host.cpu.guest",
                                             "sys.host.cpu.softirq.higher50",
                                             "sys.host.cpu.softirq.higher70",
                                             "sys.host.cpu.softirq.higher85",
                                             "sys.host.cpu.softirq.higher90"};
  std::vector<std::string> cpu;
  for (const auto& entry : overview["cpu"]) {
    EXPECT_EQ(entry.size(), 3u);
    cpu.push_back(entry["Name"]);
  }
  // Comparing whole vectors fixes names, order and the count of 14 at once.
  EXPECT_EQ(cpu, want_cpu);
  EXPECT_EQ(overview["disk"].size(), 9u);
  EXPECT_EQ(overview["io"].size(), 8u);
  EXPECT_EQ(overview["load"].size(), 3u);
  EXPECT_EQ(overview["process"].size(), 10u);

  // UTF-8 bytes of "cpu软中断超过%50的核数", spelled out so a re-encoded source file shows.
  const nlohmann::json& higher50 = overview["cpu"][10];
  EXPECT_EQ(higher50["NameCHN"],
            "cpu\xe8\xbd\xaf\xe4\xb8\xad\xe6\x96\xad\xe8\xb6\x85\xe8\xbf\x87%50"
            "\xe7\x9a\x84\xe6\xa0\xb8\xe6\x95\xb0");
  EXPECT_EQ(higher50["Annotation"], "cpu number(soft_irq > 50)");
  // Ties the fifth io entry to its constant, so moving the entry or renaming only one side fails.
  EXPECT_EQ(overview["io"][4]["Name"], DiskIoWait.Name);
}

TEST(CatalogueTest, ExtraProcessConstantsAreNotListed) {
  for (const CategoryMetrics& category : MetricOverview) {
    // The list pointer can be null, and the loop below dereferences it.
    if (!category.metrics) continue;
    for (const Metric& m : *category.metrics) {
      EXPECT_NE(m.Name, ProcTotalCount.Name);
      EXPECT_NE(m.Name, ProcCountUsedPercent.Name);
    }
  }
}

}  // namespace
}  // namespace agent::collect
