// The watch lists the heartbeat service hands out with the plugin list: the processes to watch
// (`MonitorProcesses`, each a name and a match type) and the ports to watch (`Ports`). Plugin
// synchronisation replaces them; the process and port collectors read them.
//
// Thread-safe: both lists are published together as one immutable snapshot. A reader keeps the
// snapshot it took as long as it likes and never blocks a replacement; it sees the old lists or
// the new ones, never a mix.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "talvor3.pb.h"

namespace agent::collect {

struct WatchLists {
  std::vector<talvor3::MonitorProcess> MonitorProcesses;
  std::vector<uint32_t> Ports;
};

class WatchListHolder {
 public:
  // Replaces both lists, also with empty ones.
  void Replace(WatchLists lists) {
    lists_.store(std::make_shared<const WatchLists>(std::move(lists)));
  }
  // The current lists; empty before the first replacement. Never null.
  std::shared_ptr<const WatchLists> Snapshot() const { return lists_.load(); }

 private:
  std::atomic<std::shared_ptr<const WatchLists>> lists_{std::make_shared<const WatchLists>()};
};

}  // namespace agent::collect
