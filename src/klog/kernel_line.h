// The lines of the system log that the kernel wrote, and their message text.
//
// A system-log line reads "Dec 14 10:03:17 host kernel: [12.5] message": month, day (padded with a
// blank when it has one digit), clock time, host, facility, then the message, which may begin
// with the kernel's own clock in brackets. Pure functions, thread-safe.
#pragma once

#include <optional>
#include <string_view>

namespace agent::klog {

// The message of a kernel line, as a view into `line`; nullopt for any other line. Fields are
// split at every single blank (so two blanks make an empty field, which is how a padded day is
// recognised); the facility field must read "kernel" before its first ":", the date must be a
// valid day of the year without the year (Feb 29 passes), and a machine time like "[12.5]" in the
// first message field is left out. The message keeps the spacing of the line; it may be empty.
std::optional<std::string_view> ParseKernelLine(std::string_view line);

}  // namespace agent::klog
