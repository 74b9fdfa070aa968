// The running kernel's release text, as uname reports it ("6.1.0-18-amd64"). Thread-safe.
#pragma once

#include <string>

namespace agent::util {

// Read once, on first use; empty when uname fails. The release cannot change while we run.
const std::string& KernelRelease();

}  // namespace agent::util
