// The disk spool: batches that could not be delivered are appended to files of a spool folder
// (one folder per transfer service) and resent later, newest file first, by one resender task per
// folder.
#pragma once

#include <string_view>

#include "absl/types/span.h"
#include "collect/metric_value.h"

namespace agent::delivery {

using collect::MetricValue;

// Appends `records` to the current spool file of `dir`: the file this process last created while
// it is younger than resend.splittime, else the newest such file in `dir`, else a new file named
// by the current Unix time. Called by the batch sender under its batch lock.
void SpoolRecords(std::string_view dir, absl::Span<const MetricValue> records);

}  // namespace agent::delivery
