// /proc/<pid>/status as the process collectors read it for a process's name. Besides crashes, a
// run stops when the name is not a blank-free word of a line holding "Name:".
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_util.h"
#include "host/proc_reader.h"
#include "host/text_fields.h"

using agent::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = agent::fuzz::AsText(data, size);
  const std::string name = agent::host::ParseStatusName(text);
  if (name.empty()) return 0;
  Require(name.find_first_of(agent::host::kWhiteSpace) == std::string::npos);
  std::string_view rest = text;
  std::string_view line;
  while (agent::host::NextLine(rest, line)) {
    if (line.find("Name:") == std::string_view::npos) continue;
    Require(agent::fuzz::Occurs(name, line));
    return 0;
  }
  Require(false);
  return 0;
}
