// Per-plugin run statistics, keyed by the plugin's ScriptName: the last and the largest run time
// and the number of failed runs, plus the count of numeric plugin records. Plugin runs write them;
// the statistics endpoint and the gauge copy read them.
//
// Thread-safe: each map has its own reader/writer lock and is only handed out as a copy. Entries
// are never removed, so a withdrawn plugin keeps its last figures. The three gauge families are
// process-wide and made at program initialisation.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "util/prometheus.h"

namespace agent::plugins {

// Numeric plugin records decoded since start.
inline std::atomic<int64_t> PluginProcesNum{0};

// Records the run of `script_name` that began at `start_ns` (nanoseconds since the Unix epoch)
// and ends now, in whole milliseconds: the last latency always, the largest only when it grows.
// Writes an INFO line.
void updateLatency(int64_t start_ns, std::string_view script_name);
// One more failed run of `script_name`.
void updateFailedNum(std::string_view script_name);

// Copies of the three maps.
std::map<std::string, int64_t> GetCurrentLatencyMap();
std::map<std::string, int64_t> GetMaxLantencyMap();
std::map<std::string, int64_t> GetFailedNumMap();

// sys_host_plugin_current_latency, sys_host_plugin_max_latency and sys_host_plugin_fail_num,
// label "plugin" (its value is "plugin=" followed by the ScriptName).
extern const std::shared_ptr<util::GaugeVec> ProPluginCurrentLatency;
extern const std::shared_ptr<util::GaugeVec> ProPluginMaxLatency;
extern const std::shared_ptr<util::GaugeVec> ProPluginFailNum;

}  // namespace agent::plugins
