// The agent's scheduling priority. On Linux a nice value belongs to one thread, and a new thread
// takes its creator's, so the agent's priority is set on every thread it has: threads started
// later inherit it.
#pragma once

#include "limits/host.h"

namespace agent::limits {

// The agent's nice value, slightly above the default.
inline constexpr int kAgentNice = -5;

// Sets `nice` on every thread of host.pid, also on threads started while it runs, through
// host.set_priority. Logs each failure, or one success line when every thread took it.
void SetPriority(const Host& host, int nice);

}  // namespace agent::limits
