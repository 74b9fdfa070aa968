#include "util/sys/kernel_release.h"

#include <sys/utsname.h>

namespace agent::util {

const std::string& KernelRelease() {
  static const std::string release = [] {
    utsname names{};
    return uname(&names) == 0 ? std::string(names.release) : std::string();
  }();
  return release;
}

}  // namespace agent::util
