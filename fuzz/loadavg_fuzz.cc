// /proc/loadavg as the load collector reads it. Besides crashes, a run stops when a text is taken
// with an average that no run queue can have (negative, infinite or not a number), or an error
// has no words.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "fuzz_util.h"
#include "host/memory.h"

using agent::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const absl::StatusOr<agent::host::Loadavg> load =
      agent::host::ParseLoadAvg(agent::fuzz::AsText(data, size));
  if (!load.ok()) {
    Require(!load.status().message().empty());
    return 0;
  }
  for (const double average : {load->Avg1min, load->Avg5min, load->Avg15min}) {
    Require(std::isfinite(average) && average >= 0);
  }
  return 0;
}
