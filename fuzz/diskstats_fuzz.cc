// /proc/diskstats as the disk I/O updater reads it, under each of the three kernel layouts.
// Besides crashes, a run stops when a device is taken from a line of another layout, without a
// completed read, or with a name the text does not hold.
#include <array>
#include <cstddef>
#include <cstdint>

#include "fuzz_util.h"
#include "host/diskio.h"

using agent::fuzz::Occurs;
using agent::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = agent::fuzz::AsText(data, size);
  for (const char* release : {"4.14.0", "5.4.0-91-generic", "6.1.0-13-amd64"}) {
    const agent::host::KernelVersion version = *agent::host::GeneKernelVersion(release);
    const auto readings = agent::host::ParseDiskStats(
        text, [&version](size_t fields) { return version.Compare(fields); });
    if (!readings.ok()) {
      Require(!readings.status().message().empty());
      continue;
    }
    for (const agent::host::DiskStats& reading : *readings) {
      Require(!reading.Device.empty() && Occurs(reading.Device, text));
      Require(reading.ReadRequests != 0);
    }
  }
  return 0;
}
