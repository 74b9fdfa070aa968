/*
 * Gathers gauges defined in the host, plugin and delivery code into one caller-supplied registry,
 * without undoing earlier registrations on failure.
 */
#include "agent/gauges.h"

#include "delivery/counters.h"
#include "host/gauges.h"
#include "plugins/plugin_stats.h"
#include "util/status_macros.h"

namespace agent {

absl::Status RegisterServedGauges(util::Registry& registry) {
  RETURN_IF_ERROR(host::RegisterHostGauges(registry));
  // Addresses, because a braced list of the gauges themselves would copy each one.
  for (const auto* gauge : {&plugins::ProPluginCurrentLatency, &plugins::ProPluginMaxLatency,
                            &plugins::ProPluginFailNum, &delivery::TransferConnCreateNums,
                            &delivery::HbsConnCreateNums}) {
    RETURN_IF_ERROR(registry.Register(*gauge));
  }
  return absl::OkStatus();
}

}  // namespace agent
