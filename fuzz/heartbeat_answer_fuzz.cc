// The heartbeat service's answers that the agent takes apart, in their wire form: the keyword
// list (kept, compiled and searched with) and the task list (watch lists, plugin items and their
// script names). The first byte picks the answer. Besides crashes, a run stops when the keyword
// cache does not hold the answer's keywords in order, a search reports a keyword not listed, a
// script name that could leave the plugin folder makes a path, or a path is not the folder and
// the name.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_split.h"
#include "google/protobuf/stubs/logging.h"
#include "collect/watch_lists.h"
#include "fuzz_util.h"
#include "klog/keyword_cache.h"
#include "klog/keyword_match.h"
#include "plugins/script_fetch.h"
#include "talvor3.pb.h"

namespace {

using agent::fuzz::Require;

// Protobuf logs every string field that is not UTF-8: over millions of inputs, gigabytes of output.
const bool kProtobufQuiet = [] {
  google::protobuf::SetLogHandler(nullptr);
  return true;
}();

void Keywords(std::string_view wire) {
  talvor3::KernelLogConfResponse answer;
  if (!answer.ParseFromArray(wire.data(), static_cast<int>(wire.size()))) return;
  agent::klog::KlogConfCache cache;
  const size_t kept = cache.UpdateKlogConfCache(answer);
  const auto confs = cache.Snapshot();
  Require(kept == confs->size() && kept == static_cast<size_t>(answer.klogconfs_size()));
  for (size_t i = 0; i < kept; ++i) {
    Require((*confs)[i].Name == answer.klogconfs(static_cast<int>(i)).name());
    Require((*confs)[i].ShortName == answer.klogconfs(static_cast<int>(i)).shortname());
  }
  agent::klog::KeywordMatcher matcher(confs);
  for (const agent::klog::KlogConf& conf : *confs) {
    const std::string* found = matcher.errorKeywordMatch(conf.Content);
    if (found == nullptr) continue;
    bool listed = false;
    for (const agent::klog::KlogConf& other : *confs) listed = listed || other.Name == *found;
    Require(listed);
  }
}

void Tasks(std::string_view wire) {
  talvor3::MonitorItemsResponse answer;
  if (!answer.ParseFromArray(wire.data(), static_cast<int>(wire.size()))) return;
  agent::collect::WatchListHolder holder;
  holder.Replace({{answer.monitorprocesses().begin(), answer.monitorprocesses().end()},
                  {answer.monitorports().begin(), answer.monitorports().end()}});
  Require(holder.Snapshot()->Ports.size() == static_cast<size_t>(answer.monitorports_size()));
  constexpr std::string_view kDir = "/var/lib/agent/plugin";
  for (const talvor3::MonitorItem& item : answer.monitoritems()) {
    const std::vector<std::string> names = absl::StrSplit(item.scriptname(), ',');
    for (const std::string& name : names) {
      const absl::StatusOr<std::string> path = agent::plugins::ScriptPath(kDir, name);
      if (!path.ok()) continue;
      Require(name.find_first_of(std::string_view("/\0", 2)) == std::string::npos);
      Require(name != "." && name != "..");
      Require(*path == std::string(kDir) + "/" + name);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view wire = agent::fuzz::AsText(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    Keywords(wire);
  } else {
    Tasks(wire);
  }
  return 0;
}
