// What every fuzz target needs besides its own rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace agent::fuzz {

// A broken rule stops the run like a crash, so libFuzzer keeps the input.
inline void Require(bool holds) {
  if (!holds) __builtin_trap();
}

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Whether `part` is a view into `whole` (an empty view anywhere counts).
inline bool Within(std::string_view part, std::string_view whole) {
  if (part.empty()) return true;
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

// Whether `part` occurs in `whole` as text.
inline bool Occurs(std::string_view part, std::string_view whole) {
  return whole.find(part) != std::string_view::npos;
}

}  // namespace agent::fuzz
