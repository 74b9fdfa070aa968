// -check: what start-up would make of a configuration file, every problem at once, so that a
// typo or a value the agent replaces is seen before the file goes out to a fleet.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace agent {

struct ConfigCheck {
  // The loader's line when start-up would stop on the file; empty when it loads.
  std::string error;
  // One line each: keys the agent ignores, values it replaces by a default or clamps.
  std::vector<std::string> warnings;
};

// Loads the file at `path` as start-up does and looks at its keys and values.
ConfigCheck CheckConfigFile(std::string_view path);

// The name of `known` that `key` most likely misspells (letter case aside, at most two letters
// added, dropped, changed or swapped, and fewer than half of them), if any.
std::optional<std::string_view> NearestKey(std::string_view key,
                                           std::span<const std::string_view> known);

// Prints the check of `path`: the error and the warnings, or "ok". The process's exit status:
// 1 when the file does not load, else 0.
int RunCheck(std::string_view path);

}  // namespace agent
