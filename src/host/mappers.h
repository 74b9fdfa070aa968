// The collector groups of this agent and the history updaters behind the rate collectors.
//
// This is where the collectors meet the generic scheduler: BuildMappers says which collectors run
// together and how often, InitDataHistory keeps the samples they compare. Both read the
// configuration when called; neither keeps state of its own. Thread-safe.
#pragma once

#include <chrono>
#include <vector>

#include "collect/scheduler.h"
#include "util/periodic_jobs.h"
#include "util/task_group.h"

namespace agent::host {

// The fifteen groups in their fixed order, with intervals read from the current configuration
// once, here. Every interval is positive: a zero or negative setting gives 60 (for
// transfer.interval with one WARN line).
std::vector<collect::FuncsAndInterval> BuildMappers();

// The history updaters: starts in `tasks` the interface updater (UpdateIfStats every
// interval.net seconds) and the two CPU samplers of single processes (UpdateProcessStat every
// interval.agent seconds, 10 when not positive; UpdateCommonProcessStat every half
// transfer.interval, at least 1), each period read each round and paused after the pass; and
// schedules the fast pass in `jobs` (UpdateCpuStat and UpdateDiskStats, at once and then every
// second). `second` is the length of one second, the samplers' window included; tests shrink it.
// The updaters log their own errors.
void InitDataHistory(util::TaskGroup& tasks, util::PeriodicJobs& jobs,
                     std::chrono::steady_clock::duration second = std::chrono::seconds(1));

}  // namespace agent::host
