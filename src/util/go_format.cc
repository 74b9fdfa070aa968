#include "util/go_format.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace agent::util {
namespace {

// Room for the longest shortest-round-trip text of a double in either notation.
constexpr int kMaxDoubleText = 32;

// Decimal exponent of the shortest round-trip digits of `v` (v finite, non-zero).
int ShortestExponent(double v) {
  char buf[kMaxDoubleText];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* e = buf;
  while (e != end && *e != 'e') ++e;
  return std::atoi(e + 1);
}

void AppendChars(std::string& out, double v, std::chars_format fmt) {
  char buf[kMaxDoubleText * 12];  // fixed notation of 1e21 needs 22 digits; be generous
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, fmt);
  out.append(buf, end);
}

}  // namespace

void AppendJsonNumber(std::string& out, double v) {
  const double abs = std::fabs(v);
  if (abs == 0 || (abs >= 1e-6 && abs < 1e21)) {
    AppendChars(out, v, std::chars_format::fixed);
    return;
  }
  const size_t start = out.size();
  AppendChars(out, v, std::chars_format::scientific);
  // Go writes "1e-7", not "1e-07"; positive exponents keep their two digits.
  const size_t n = out.size() - start;
  if (n >= 4 && out[out.size() - 4] == 'e' && out[out.size() - 3] == '-' &&
      out[out.size() - 2] == '0') {
    out.erase(out.size() - 2, 1);
  }
}

std::string FormatJsonNumber(double v) {
  std::string out;
  AppendJsonNumber(out, v);
  return out;
}

std::string FormatGoG(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::string out;
  if (v == 0) {
    AppendChars(out, v, std::chars_format::fixed);
    return out;
  }
  const int exp = ShortestExponent(v);
  AppendChars(out, v,
              exp < -4 || exp >= 6 ? std::chars_format::scientific : std::chars_format::fixed);
  return out;
}

}  // namespace agent::util
