// The stand-in program's own lines on standard output: each stamped with the local time and
// flushed at once, since the output usually goes to a file that scripts and tests read while the
// program runs. Thread-safe: lines of concurrent callers never mix.
#pragma once

#include <functional>
#include <string_view>

namespace agent::standin {

// Where a component reports what it did or why something failed, one line per call.
using Reporter = std::function<void(std::string_view line)>;

// Writes "YYYY-MM-DD HH:MM:SS <line>" to standard output.
void Say(std::string_view line);

}  // namespace agent::standin
