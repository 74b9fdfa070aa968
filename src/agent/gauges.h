// The gauge families the metrics page (GET /api/metrics) serves from the start.
#pragma once

#include "absl/status/status.h"
#include "delivery/counters.h"
#include "host/gauges.h"
#include "plugins/plugin_stats.h"
#include "util/prometheus.h"

namespace agent {

// Registers the host families (but memory, which the memory collector adds on its first run), the
// three plugin families and the transfer and heartbeat connection-creation families into
// `registry`. Stops at the first failure; AlreadyExists when a family is already registered, so a
// second call registers nothing.
absl::Status RegisterServedGauges(util::Registry& registry, const host::HostGauges& host,
                                  const plugins::PluginStats& plugins,
                                  const delivery::DeliveryCounters& delivery);

}  // namespace agent
