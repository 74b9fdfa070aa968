#include "klog/kernel_line.h"

#include <array>
#include <cstddef>

#include "absl/strings/ascii.h"

namespace agent::klog {
namespace {

// Field n (counted from 1) of a line is text[start[n-1], end[n-1]). Only the fields up to the
// first message field after a padded day and a machine time are needed: eight.
constexpr size_t kFieldsNeeded = 8;

struct Fields {
  std::array<size_t, kFieldsNeeded> start{};
  std::array<size_t, kFieldsNeeded> end{};
  size_t count = 0;  // how many of the first kFieldsNeeded fields exist

  std::string_view Get(std::string_view line, size_t n) const {
    return line.substr(start[n - 1], end[n - 1] - start[n - 1]);
  }
};

Fields SplitAtBlanks(std::string_view line) {
  Fields fields;
  size_t begin = 0;
  while (fields.count < kFieldsNeeded) {
    const size_t blank = line.find(' ', begin);
    fields.start[fields.count] = begin;
    fields.end[fields.count] = blank == std::string_view::npos ? line.size() : blank;
    ++fields.count;
    if (blank == std::string_view::npos) break;
    begin = blank + 1;
  }
  return fields;
}

// A number of `min` to `max` decimal digits, nothing else.
bool ReadNumber(std::string_view text, size_t min, size_t max, int& value) {
  if (text.size() < min || text.size() > max) return false;
  value = 0;
  for (const char c : text) {
    if (!absl::ascii_isdigit(static_cast<unsigned char>(c))) return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

// 1 to 12 for an English month abbreviation in any letter case, else 0.
int MonthNumber(std::string_view text) {
  static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
  if (text.size() != 3) return 0;
  const char lower[3] = {absl::ascii_tolower(static_cast<unsigned char>(text[0])),
                         absl::ascii_tolower(static_cast<unsigned char>(text[1])),
                         absl::ascii_tolower(static_cast<unsigned char>(text[2]))};
  for (int i = 0; i < 12; ++i) {
    if (kMonths[i] == std::string_view(lower, 3)) return i + 1;
  }
  return 0;
}

// Month, day of month and "H:MM:SS" (or "HH:MM:SS") on a 24-hour clock. The year is unknown, so
// a leap year is assumed.
bool ValidDate(std::string_view month_text, std::string_view day_text, std::string_view clock) {
  static constexpr int kDaysInMonth[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int month = MonthNumber(month_text);
  int day = 0;
  if (month == 0 || !ReadNumber(day_text, 1, 2, day) || day < 1 || day > kDaysInMonth[month - 1]) {
    return false;
  }
  const size_t colon = clock.find(':');
  if (colon == std::string_view::npos || clock.size() != colon + 6 || clock[colon + 3] != ':') {
    return false;
  }
  int hours = 0;
  int minutes = 0;
  int seconds = 0;
  return ReadNumber(clock.substr(0, colon), 1, 2, hours) && hours < 24 &&
         ReadNumber(clock.substr(colon + 1, 2), 2, 2, minutes) && minutes < 60 &&
         ReadNumber(clock.substr(colon + 4, 2), 2, 2, seconds) && seconds < 60;
}

// Whether `field` holds "[", digits, ".", digits, "]" anywhere.
bool HasMachineTime(std::string_view field) {
  const auto digits = [&field](size_t at) {
    size_t end = at;
    while (end < field.size() && absl::ascii_isdigit(static_cast<unsigned char>(field[end]))) ++end;
    return end;
  };
  for (size_t open = field.find('['); open != std::string_view::npos;
       open = field.find('[', open + 1)) {
    const size_t whole_end = digits(open + 1);
    if (whole_end == open + 1 || whole_end >= field.size() || field[whole_end] != '.') continue;
    const size_t fraction_end = digits(whole_end + 1);
    if (fraction_end > whole_end + 1 && fraction_end < field.size() && field[fraction_end] == ']') {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::string_view> ParseKernelLine(std::string_view line) {
  const Fields fields = SplitAtBlanks(line);
  if (fields.count < 6) return std::nullopt;
  const size_t p = fields.Get(line, 2).empty() ? 1 : 0;
  const std::string_view facility = fields.Get(line, 5 + p);
  if (facility.substr(0, facility.find(':')) != "kernel") return std::nullopt;
  if (!ValidDate(fields.Get(line, 1), fields.Get(line, 2 + p), fields.Get(line, 3 + p))) {
    return std::nullopt;
  }
  if (fields.count < 6 + p) return std::nullopt;
  size_t message = 6 + p;
  if (HasMachineTime(fields.Get(line, message))) {
    ++message;
    if (fields.count < message) return line.substr(line.size());
  }
  return line.substr(fields.start[message - 1]);
}

}  // namespace agent::klog
