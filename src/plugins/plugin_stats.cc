#include "plugins/plugin_stats.h"

#include <chrono>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "core/logger.h"

namespace agent::plugins {
namespace {

// A statistics map and its lock.
struct StatMap {
  std::shared_mutex mu;
  std::map<std::string, int64_t> values;  // guarded by mu

  std::map<std::string, int64_t> Copy() {
    std::shared_lock lock(mu);
    return values;
  }
};

// Never destroyed: plugin runs may still end while the process exits.
StatMap& PluginLatencyMap() {
  static auto* map = new StatMap;
  return *map;
}
StatMap& PluginMaxLatencyMap() {
  static auto* map = new StatMap;
  return *map;
}
StatMap& PluginFailedLatencyMap() {
  static auto* map = new StatMap;
  return *map;
}

std::shared_ptr<util::GaugeVec> PluginGauge(std::string name, std::string help) {
  return std::make_shared<util::GaugeVec>(
      util::MetricOpts{"sys", "host", std::move(name), std::move(help)},
      std::vector<std::string>{"plugin"});
}

}  // namespace

const std::shared_ptr<util::GaugeVec> ProPluginCurrentLatency =
    PluginGauge("plugin_current_latency", "node plugin current latency");
const std::shared_ptr<util::GaugeVec> ProPluginMaxLatency =
    PluginGauge("plugin_max_latency", "node plugin max latency");
const std::shared_ptr<util::GaugeVec> ProPluginFailNum =
    PluginGauge("plugin_fail_num", "node plugin fail number");

void updateLatency(int64_t start_ns, std::string_view script_name) {
  StatMap& current = PluginLatencyMap();
  StatMap& max = PluginMaxLatencyMap();
  // Both locks, always current before max.
  std::unique_lock current_lock(current.mu);
  std::unique_lock max_lock(max.mu);
  const int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  const int64_t latency = (now_ns - start_ns) / 1'000'000;
  const std::string name(script_name);
  current.values[name] = latency;
  const auto [it, added] = max.values.try_emplace(name, latency);
  if (!added && latency > it->second) it->second = latency;
  INFOF("[scheduler][updateLatency] run plugin:%s, latency time:%d\n", script_name, latency);
}

void updateFailedNum(std::string_view script_name) {
  StatMap& failed = PluginFailedLatencyMap();
  std::unique_lock lock(failed.mu);
  ++failed.values[std::string(script_name)];
}

std::map<std::string, int64_t> GetCurrentLatencyMap() { return PluginLatencyMap().Copy(); }
std::map<std::string, int64_t> GetMaxLantencyMap() { return PluginMaxLatencyMap().Copy(); }
std::map<std::string, int64_t> GetFailedNumMap() { return PluginFailedLatencyMap().Copy(); }

}  // namespace agent::plugins
