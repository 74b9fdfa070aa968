// Number texts read as Go's strconv reads them, with its error texts
// (`strconv.ParseFloat: parsing "x": invalid syntax`), which end up in log lines operators
// already know. Thread-safe, no state.
#pragma once

#include <cstdint>
#include <string_view>

#include "absl/status/statusor.h"

namespace agent::util {

// strconv.ParseUint(text, 10, 64): decimal digits only, no sign, no blanks.
absl::StatusOr<uint64_t> ParseUint(std::string_view text);

// strconv.ParseInt(text, 10, 64): an optional "+" or "-", then decimal digits.
absl::StatusOr<int64_t> ParseInt(std::string_view text);

// strconv.ParseFloat(text, 64) for decimal texts: an optional sign, digits with an optional point
// and exponent, or "inf", "infinity" and "nan" in any letter case. A value too large for a double
// is an error; one too small becomes 0 or a subnormal, as in Go. Go's hexadecimal and
// underscore forms are refused.
absl::StatusOr<double> ParseFloat(std::string_view text);

}  // namespace agent::util
