// The diagnostic log: plain lines on standard error, each prefixed with the local date, time and
// the emitting source file and line ("2026/12/15 04:07:57 config.cc:120: message"). Used for
// start-up messages before the agent log exists; after start-up, standard error is redirected into
// fatal.log. Thread-safe: each line is one write(2).
#pragma once

#include <string_view>

namespace agent::core {

void DiagLog(std::string_view message, const char* file_name = __builtin_FILE(),
             int line_number = __builtin_LINE());

}  // namespace agent::core
