#include "collect/watch_lists.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace agent::collect {
namespace {

WatchLists Lists(uint32_t n) {
  WatchLists lists;
  for (uint32_t i = 0; i < n; ++i) {
    lists.MonitorProcesses.emplace_back().set_processname("p" + std::to_string(i));
    lists.Ports.push_back(i);
  }
  return lists;
}

TEST(WatchListHolderTest, ReadersSeeWholeReplacementsOnly) {
  WatchListHolder holder;
  EXPECT_TRUE(holder.Snapshot()->MonitorProcesses.empty());
  EXPECT_TRUE(holder.Snapshot()->Ports.empty());

  // Every published pair has lists of one length: a reader that ever sees two lengths has seen
  // a mix of two replacements.
  std::atomic<bool> done = false;
  std::atomic<int> mixed = 0;
  std::thread reader([&] {
    while (!done.load()) {
      const std::shared_ptr<const WatchLists> lists = holder.Snapshot();
      if (lists->MonitorProcesses.size() != lists->Ports.size()) ++mixed;
    }
  });
  for (uint32_t n = 0; n < 2000; ++n) holder.Replace(Lists(n % 7));
  done.store(true);
  reader.join();
  EXPECT_EQ(mixed.load(), 0);

  const std::shared_ptr<const WatchLists> kept = holder.Snapshot();
  holder.Replace({});
  EXPECT_EQ(kept->Ports.size(), 1999u % 7);  // a reader's snapshot outlives the replacement
  EXPECT_TRUE(holder.Snapshot()->Ports.empty());
}

}  // namespace
}  // namespace agent::collect
