// Random version-4 UUIDs, the session identifiers of remote calls. Thread-safe.
#pragma once

#include <string>

namespace agent::util {

// A fresh random UUID in its 36-character lowercase text form,
// e.g. "1b4e28ba-2fa1-41d2-883f-0016d3cca427".
std::string NewUuid();

}  // namespace agent::util
