// /proc/net/dev as the interface updater reads it. Besides crashes (and signed overflow, which
// the sanitizer reports), a run stops when a counter is negative, a sum is not its two parts
// (held at the largest int64), or an interface name is not in the text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "host/net.h"

namespace {

using agent::fuzz::Occurs;
using agent::fuzz::Require;

// The sum the parser promises: held at the largest int64 rather than wrapping.
int64_t Sum(int64_t in, int64_t out) {
  return out > INT64_MAX - in ? INT64_MAX : in + out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = agent::fuzz::AsText(data, size);
  const std::vector<std::string> prefixes = {"e", "lo"};
  for (const bool all : {true, false}) {
    for (const agent::host::NetIf& reading :
         agent::host::ParseNetDev(text, all ? std::span<const std::string>() : prefixes)) {
      Require(!reading.Iface.empty() && Occurs(reading.Iface, text));
      Require(all || reading.Iface.starts_with("e") || reading.Iface.starts_with("lo"));
      for (const int64_t counter :
           {reading.InBytes, reading.InPackages, reading.InErrors, reading.InDropped,
            reading.InFifoErrs, reading.InFrameErrs, reading.InCompressed, reading.InMulticast,
            reading.OutBytes, reading.OutPackages, reading.OutErrors, reading.OutDropped,
            reading.OutFifoErrs, reading.OutCollisions, reading.OutCarrierErrs,
            reading.OutCompressed}) {
        Require(counter >= 0);
      }
      Require(reading.TotalBytes == Sum(reading.InBytes, reading.OutBytes));
      Require(reading.TotalPackages == Sum(reading.InPackages, reading.OutPackages));
      Require(reading.TotalErrors == Sum(reading.InErrors, reading.OutErrors));
      Require(reading.TotalDropped == Sum(reading.InDropped, reading.OutDropped));
    }
  }
  return 0;
}
