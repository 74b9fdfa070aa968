// White and black lists of regular expressions (RE2, which reads Go's syntax), as the disk I/O
// and disk-space collectors select devices and mounts with them.
//
// Thread-safe. Patterns come from the configuration and are few, so each text is compiled once
// and kept for the life of the process; the result is the same as compiling at every call.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace agent::host {

// White list mode (`white`): true when some pattern matches `text` somewhere (unanchored search),
// so an empty list gives false. Black list mode: false when some pattern matches, so an empty list
// gives true. A pattern that does not compile matches nothing; it is logged (ERROR) once.
bool CheckRegexpList(std::string_view text, std::span<const std::string> patterns, bool white);

}  // namespace agent::host
