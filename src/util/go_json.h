// JSON text as Go's encoding/json writes it, for answers and records that Go peers and tools
// compare byte for byte. Thread-safe, no state.
#pragma once

#include <string>
#include <string_view>

#include "util/json_bind.h"

namespace agent::util {

// `s` as a quoted JSON string: valid UTF-8 passes through, invalid bytes become U+FFFD, control
// characters other than \n, \r and \t are written as \u00XX, and so are '<', '>' and '&';
// U+2028 and U+2029 are escaped.
void AppendGoJsonString(std::string& out, std::string_view s);

// The compact text of `json`: keys in stored order, strings as above, floats in Go's form ("5",
// not "5.0"). A non-finite float, which JSON cannot hold, is written as null.
void AppendGoJson(std::string& out, const Json& json);
std::string DumpGoJson(const Json& json);

}  // namespace agent::util
