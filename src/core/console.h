// Standard output, where operators and tests read the agent's progress lines while it runs: each
// text is written and flushed at once. Thread-safe (stdio's own lock).
#pragma once

#include <string_view>

namespace agent::core {

// Writes `text` as it is.
void Print(std::string_view text);
// Writes `line` and a newline.
void PrintLine(std::string_view line);

}  // namespace agent::core
