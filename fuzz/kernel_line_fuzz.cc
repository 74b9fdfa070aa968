// A line of the system log as the kernel-log watcher reads it, searched with a few keywords.
// Besides crashes, a run stops when a message is not a part of its line, a line without
// "kernel" gives one, or a keyword reported is not one of the list.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "klog/kernel_line.h"
#include "klog/keyword_cache.h"
#include "klog/keyword_match.h"

namespace {

using agent::fuzz::Require;
using agent::klog::KlogConf;

std::shared_ptr<const std::vector<KlogConf>> Keywords() {
  static const auto* const confs = new std::shared_ptr<const std::vector<KlogConf>>(
      std::make_shared<const std::vector<KlogConf>>(std::vector<KlogConf>{
          {1, "Out of memory", "", "oom"},
          {2, "I/O error, dev \\w+", "", "io"},
          {3, "(a+)+$", "", "backtrack"},
          {4, "[", "", "broken"}}));
  return *confs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line = agent::fuzz::AsText(data, size);
  const std::optional<std::string_view> message = agent::klog::ParseKernelLine(line);
  if (!message) return 0;
  Require(agent::fuzz::Within(*message, line));
  Require(agent::fuzz::Occurs("kernel", line));
  static agent::klog::KeywordMatcher* const matcher = new agent::klog::KeywordMatcher(Keywords());
  if (const std::string* found = matcher->errorKeywordMatch(*message)) {
    bool listed = false;
    for (const KlogConf& conf : *Keywords()) listed = listed || conf.Name == *found;
    Require(listed);
  }
  return 0;
}
