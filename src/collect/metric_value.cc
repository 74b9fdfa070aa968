#include "collect/metric_value.h"

#include <charconv>
#include <cmath>
#include <string>

namespace agent::collect {
namespace {

// What "%.1f" prints, read back: exact, and slow.
double PrintedTenths(double val) {
  char buf[32];
  auto printed = std::to_chars(buf, buf + sizeof(buf), val, std::chars_format::fixed, 1);
  double rounded = val;
  std::from_chars(buf, printed.ptr, rounded);
  return rounded;
}

}  // namespace

// The stored value is what "%.1f" prints, read back. Printing is exact but costs ~80 ns, most of
// a record's price, so the common range takes an exact shortcut to the same result: val * 10 is
// split into its rounded product p and the exact error e (fma), p is rounded to an integer n,
// and only when p sits exactly on a tie can e decide the side. n / 10 is then the double nearest
// the decimal n/10, the same double the text would parse to.
double RoundToTenths(double val) {
  // From 2^52 on every double is an integer and prints unchanged; NaN and the infinities fail
  // the comparison and pass unchanged too.
  if (!(std::fabs(val) < 0x1p52)) return val;
  // n must stay an exact integer: |val * 10| < 2^53.
  if (std::fabs(val) >= 0x1p49) return PrintedTenths(val);
  double p = val * 10;
  double e = std::fma(val, 10, -p);
  double n = std::nearbyint(p);  // ties to even, as printf for an exact tie
  double f = p - n;              // exact
  if (f == 0.5 && e > 0) n += 1;
  if (f == -0.5 && e < 0) n -= 1;
  return n / 10;
}

MetricValue NewMetricValue(std::string_view metric, double val, std::string_view metricType,
                           absl::Span<const std::string_view> tags) {
  MetricValue mv;
  mv.set_metric(metric.data(), metric.size());
  mv.set_value(RoundToTenths(val));
  mv.set_metrictype(metricType.data(), metricType.size());
  if (!tags.empty()) {
    size_t size = tags.size() - 1;
    for (std::string_view tag : tags) size += tag.size();
    std::string joined;
    joined.reserve(size);
    joined.append(tags.front());
    for (std::string_view tag : tags.subspan(1)) joined.append(",").append(tag);
    mv.set_tags(std::move(joined));
  }
  return mv;
}

}  // namespace agent::collect
