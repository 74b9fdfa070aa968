#include "klog/keyword_cache.h"

#include "core/logger.h"

namespace agent::klog {

size_t KlogConfCache::UpdateKlogConfCache(const talvor3::KernelLogConfResponse& response) {
  if (response.klogconfs().empty()) {
    ERRORF("[config][UpdateKlogConfCache]KernelLogConfResponse is none,SessionId: %s",
           response.sessionid());
    return 0;
  }
  auto confs = std::make_shared<std::vector<KlogConf>>();
  confs->reserve(response.klogconfs_size());
  for (const auto& conf : response.klogconfs()) {
    confs->push_back({conf.id(), conf.name(), conf.content(), conf.shortname()});
  }
  const size_t n = confs->size();
  confs_.store(std::move(confs));
  return n;
}

}  // namespace agent::klog
