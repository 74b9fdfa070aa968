#include "agent/gauges.h"

#include "util/status_macros.h"

namespace agent {

absl::Status RegisterServedGauges(util::Registry& registry, const host::HostGauges& host,
                                  const plugins::PluginStats& plugins,
                                  const delivery::DeliveryCounters& delivery) {
  RETURN_IF_ERROR(host.RegisterHostGauges(registry));
  for (const auto* gauge :
       {&plugins.ProPluginCurrentLatency, &plugins.ProPluginMaxLatency, &plugins.ProPluginFailNum,
        &delivery.TransferConnCreateNums, &delivery.HbsConnCreateNums}) {
    RETURN_IF_ERROR(registry.Register(*gauge));
  }
  return absl::OkStatus();
}

}  // namespace agent
