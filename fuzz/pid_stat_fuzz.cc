// /proc/<pid>/stat as the process collectors read it. Besides crashes, a run stops when a text
// that parsed gives a state letter that is not the one after the last ")", or an error has no
// words.
#include <cstddef>
#include <cstdint>

#include "fuzz_util.h"
#include "host/proc_reader.h"

using agent::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = agent::fuzz::AsText(data, size);
  const absl::StatusOr<agent::host::PidStat> stat = agent::host::ParsePidStat(text);
  if (!stat.ok()) {
    Require(!stat.status().message().empty());
    return 0;
  }
  const size_t close = text.rfind(')');
  Require(close != std::string_view::npos);
  const size_t state = text.find_first_not_of(" \t\v\f\r\n", close + 1);
  Require(state != std::string_view::npos && text[state] == stat->State);
  return 0;
}
