// One metric sample and its builder.
//
// `MetricValue` is the wire message itself, so a record built here travels to a batch by move,
// never by copy. A record belongs to whoever holds it; NewMetricValue keeps no state and may be
// called from any thread.
#pragma once

#include <string_view>

#include "absl/types/span.h"
#include "talvor3.pb.h"

namespace agent::collect {

using MetricValue = talvor3::TransferRequest::MetricValue;

// `val` as "%.1f" prints it, read back (ties to even on the binary value: 0.25 -> 0.2); NaN and
// the infinities unchanged. What NewMetricValue stores.
double RoundToTenths(double val);

// A record with Metric, MetricType, Tags and Value set. The value is rounded to one decimal place
// exactly as "%.1f" would print it (ties to even on the binary value: 0.25 -> 0.2); NaN and the
// infinities pass unchanged. Tags are joined with "," as given: an element may itself hold several
// pre-joined tags. Endpoint, Timestamp and Frequency are left for the scheduler.
MetricValue NewMetricValue(std::string_view metric, double val, std::string_view metricType,
                           absl::Span<const std::string_view> tags = {});

}  // namespace agent::collect
