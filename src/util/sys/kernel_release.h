// The running kernel's release text, as uname reports it ("6.1.0-18-amd64"). Thread-safe.
#pragma once

#include <string>

namespace agent::util {

// Empty when uname fails. Callers read it once, when they are made: the release cannot change
// while we run.
std::string KernelRelease();

}  // namespace agent::util
