// The kernel-log keywords handed out by the heartbeat service: each a regular expression (`Name`)
// reported under a short name, in the order the service sent them.
//
// Thread-safe: the list is published whole as an immutable snapshot. A reader keeps the snapshot
// it took for as long as it likes and never blocks an update; an update replaces the list at once,
// so a reader sees the old or the new list, never a mix.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "talvor3.pb.h"

namespace agent::klog {

// One keyword; `ModifyTime` of the wire message is not kept.
struct KlogConf {
  int64_t Id = 0;
  std::string Name;
  std::string Content;
  std::string ShortName;
  friend bool operator==(const KlogConf&, const KlogConf&) = default;
};

class KlogConfCache {
 public:
  // Replaces the list with the answer's keywords and returns how many it now holds. An answer
  // without keywords is logged with its SessionId and leaves the list as it was; it returns 0.
  size_t UpdateKlogConfCache(const talvor3::KernelLogConfResponse& response);

  // The current list; empty before the first update. Never null.
  std::shared_ptr<const std::vector<KlogConf>> Snapshot() const { return confs_.load(); }

  // Set once the cache has been filled from an answer with keywords; the watcher waits for it.
  std::atomic<bool> KlogConfInited{false};

 private:
  std::atomic<std::shared_ptr<const std::vector<KlogConf>>> confs_{
      std::make_shared<const std::vector<KlogConf>>()};
};

}  // namespace agent::klog
