// Process-wide facts about the running agent. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/build_info.h"

namespace agent::core {

// Unix seconds at which start-up began the heartbeat, cleaning and HTTP tasks; 0 before.
inline std::atomic<int64_t> StartTime{0};

}  // namespace agent::core
