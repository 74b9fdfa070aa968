// The collector groups of this agent and the history updaters behind the rate collectors.
//
// This is where the collectors meet the generic scheduler: BuildMappers says which collectors run
// together and how often, InitDataHistory keeps the samples they compare. Both read the
// configuration when called; neither keeps state of its own. Thread-safe.
#pragma once

#include <chrono>
#include <stop_token>
#include <vector>

#include "collect/scheduler.h"
#include "util/task_group.h"

namespace agent::host {

// The fifteen groups in their fixed order, with intervals read from the current configuration
// once, here. Every interval is positive: a zero or negative setting gives 60 (for
// transfer.interval with one WARN line). A group whose collectors do not exist yet is empty, keeps
// its place, and starts no task.
std::vector<collect::FuncsAndInterval> BuildMappers();

// The history updaters: starts the interface updater in `tasks` (UpdateIfStats every
// interval.net seconds, read each round), then runs the fast loop itself (UpdateCpuStat and
// UpdateDiskStats, then a plain pause of one second) until `stop` is requested (never, in
// production). `second` is the length of one second; tests shrink it. The updaters log their own
// errors.
void InitDataHistory(util::TaskGroup& tasks, std::stop_token stop,
                     std::chrono::steady_clock::duration second = std::chrono::seconds(1));

}  // namespace agent::host
