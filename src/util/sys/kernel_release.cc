#include "util/sys/kernel_release.h"

#include <sys/utsname.h>

namespace agent::util {

std::string KernelRelease() {
  utsname names{};
  return uname(&names) == 0 ? std::string(names.release) : std::string();
}

}  // namespace agent::util
