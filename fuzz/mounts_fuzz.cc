// /proc/mounts as the disk-space collector reads it. Besides crashes, a run stops when a selected
// mount has a device or mount point the text does not hold, a read-only flag other than "1" or
// "0", a device under /dev listed twice, or a mount point whose escapes do not turn back.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "core/config.h"
#include "fuzz_util.h"
#include "host/df.h"
#include "host/regexp_list.h"

namespace {

using agent::fuzz::Occurs;
using agent::fuzz::Require;

// Everything selected, except what the black lists drop.
const agent::core::FileSysConfig& Lists() {
  static const agent::core::FileSysConfig* const lists = [] {
    auto* made = new agent::core::FileSysConfig;
    made->FileSystem.mutate().WhiteList = std::vector<std::string>{"."};
    made->MountDevice.mutate().Blacklist = std::vector<std::string>{"^none$"};
    made->MountPoint.mutate().Blacklist = std::vector<std::string>{"^/proc"};
    return made;
  }();
  return *lists;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = agent::fuzz::AsText(data, size);
  // Compiled once for every run, as the collector keeps them.
  static agent::host::RegexpCache regexps;
  std::set<std::string> devices;
  for (const agent::host::MountEntry& entry : agent::host::SelectMounts(text, Lists(), regexps)) {
    Require(Occurs(entry.MountDevice, text) && Occurs(entry.MountPoint, text));
    Require(entry.MountDevice != "none" && !entry.MountPoint.starts_with("/proc"));
    Require(entry.ReadOnly == "1" || entry.ReadOnly == "0");
    if (entry.MountDevice.starts_with("/dev")) {
      Require(devices.insert(entry.MountDevice).second);
    }
    const std::string unescaped = agent::host::UnescapeMountPoint(entry.MountPoint);
    Require(unescaped.size() <= entry.MountPoint.size());
    if (entry.MountPoint.find('\\') == std::string::npos) Require(unescaped == entry.MountPoint);
  }
  return 0;
}
