// /proc/meminfo as the memory collector reads it. Besides crashes, a run stops when used swap is
// negative or more than there is, or when a parse of the same text twice differs.
#include <cstddef>
#include <cstdint>

#include "fuzz_util.h"
#include "host/memory.h"

using agent::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = agent::fuzz::AsText(data, size);
  const agent::host::Mem mem = agent::host::ParseMemInfo(text);
  Require(mem.SwapUsed <= mem.SwapTotal);
  Require(mem.SwapFree > mem.SwapTotal ? mem.SwapUsed == 0
                                       : mem.SwapUsed == mem.SwapTotal - mem.SwapFree);
  Require(agent::host::ParseMemInfo(text) == mem);
  return 0;
}
