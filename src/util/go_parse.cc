#include "util/go_parse.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "absl/strings/str_format.h"

namespace agent::util {
namespace {

absl::Status SyntaxError(std::string_view function, std::string_view text) {
  return absl::InvalidArgumentError(
      absl::StrFormat("strconv.%s: parsing \"%s\": invalid syntax", function, text));
}

absl::Status RangeError(std::string_view function, std::string_view text) {
  return absl::OutOfRangeError(
      absl::StrFormat("strconv.%s: parsing \"%s\": value out of range", function, text));
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// `word` is `lower` in any letter case.
bool IsWord(std::string_view word, std::string_view lower) {
  return std::ranges::equal(word, lower, [](char a, char b) { return (a | 0x20) == b; });
}

// The special values strconv accepts after an optional sign.
bool SpecialValue(std::string_view word, double& value) {
  if (IsWord(word, "inf") || IsWord(word, "infinity")) {
    value = std::numeric_limits<double>::infinity();
    return true;
  }
  if (IsWord(word, "nan")) {
    value = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  return false;
}

}  // namespace

absl::StatusOr<uint64_t> ParseUint(std::string_view text) {
  constexpr std::string_view kFunction = "ParseUint";
  // from_chars would take a leading "-" for signed types only, but checks no other form.
  if (text.empty() || !IsDigit(text.front())) return SyntaxError(kFunction, text);
  uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ptr != end) return SyntaxError(kFunction, text);
  if (ec == std::errc::result_out_of_range) return RangeError(kFunction, text);
  return value;
}

absl::StatusOr<int64_t> ParseInt(std::string_view text) {
  constexpr std::string_view kFunction = "ParseInt";
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '+' || negative)) digits.remove_prefix(1);
  if (digits.empty() || !IsDigit(digits.front())) return SyntaxError(kFunction, text);
  uint64_t magnitude = 0;
  const char* end = digits.data() + digits.size();
  const auto [ptr, ec] = std::from_chars(digits.data(), end, magnitude);
  if (ptr != end) return SyntaxError(kFunction, text);
  constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
  if (ec == std::errc::result_out_of_range || magnitude > kMax + (negative ? 1 : 0)) {
    return RangeError(kFunction, text);
  }
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

absl::StatusOr<double> ParseFloat(std::string_view text) {
  constexpr std::string_view kFunction = "ParseFloat";
  std::string_view body = text;
  const bool negative = !body.empty() && body.front() == '-';
  if (!body.empty() && (body.front() == '+' || negative)) body.remove_prefix(1);
  double value = 0;
  if (SpecialValue(body, value)) return negative ? -value : value;
  // from_chars takes no sign and no special words here: those were handled above.
  if (body.empty() || !(IsDigit(body.front()) || body.front() == '.')) {
    return SyntaxError(kFunction, text);
  }
  const char* end = body.data() + body.size();
  const auto [ptr, ec] = std::from_chars(body.data(), end, value, std::chars_format::general);
  if (ptr != end) return SyntaxError(kFunction, text);
  if (ec == std::errc::result_out_of_range) {
    // Both overflow and underflow land here; Go fails on the first only.
    const std::string copy(body);
    value = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(value)) return RangeError(kFunction, text);
  } else if (ec != std::errc()) {
    return SyntaxError(kFunction, text);
  }
  return negative ? -value : value;
}

}  // namespace agent::util
