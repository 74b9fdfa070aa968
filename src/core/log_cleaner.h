// Log cleaning: the agent log rotates by size but never deletes; this deletes its old and surplus
// files, every 600 seconds.
//
// Only regular files (and links) whose names begin with `log.logprefix` in `log.logdir` are
// touched, so fatal.log, kernel.record and folders stay. A round first deletes the files older
// than `log.logretention` seconds (raised to 3600, written back), then, when more files remain
// than the keep count `log.logtotalsize / log.logsize` allows, all but the newest keep count + 1.
// Files are ranked by (date, index) of their names, not by index alone: after a restart the
// logger begins again at index 0, below the indexes of earlier days, and the file it writes must
// not look like the oldest. The file the process-wide logger has open is never deleted; which
// one that is, the logger says (it need not be the highest-ranked: the logger continues the
// day's most recently modified file).
//
// Thread-safe: a round reads the configuration when it starts and keeps no state.
#pragma once

#include <chrono>
#include <cstdint>

#include "core/config.h"

namespace agent::core {

// One round at `now`, with the `log` section of the store's current record.
void cleanLog(ConfigStore& store, std::chrono::system_clock::time_point now);

// How often start-up runs cleanLog, the first round at once.
inline constexpr std::chrono::seconds kCleanLogPeriod{600};

}  // namespace agent::core
