#include "bending/changes.h"

#include <cmath>
#include <limits>

namespace vcshrink {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// The figures of before against after over the rows i = 1..nt and, within row i, the
// columns j = 1..i (with the diagonal) or 1..i - 1 (without it), in that order. Sums from
// 0 in that order; the correlation from the deviations about the two means.
ChangeFigures changes(const TraitMatrix& before, const TraitMatrix& after, int nt, bool diagonal) {
  ChangeFigures c;
  const int shift = diagonal ? 0 : 1;
  int n = 0;
  double largest = -1.0;  // below every absolute change; a NaN change replaces it and stays
  double sum_abs = 0.0, sum_sq = 0.0, sum_x = 0.0, sum_y = 0.0;
  for (int i = 1; i <= nt; ++i) {
    for (int j = 1; j <= i - shift; ++j) {
      const double x = before(i, j), y = after(i, j);
      const double d = y - x;
      const double a = std::fabs(d);
      if (std::isnan(a) ? !std::isnan(largest) : a > largest) {
        largest = a;
        c.largest_row = i;
        c.largest_column = j;
      }
      sum_abs = sum_abs + a;
      sum_sq = sum_sq + d * d;
      sum_x = sum_x + x;
      sum_y = sum_y + y;
      ++n;
    }
  }
  c.elements = n;
  if (n == 0) {
    c.largest = c.mean_absolute = c.root_mean_square = c.correlation = NaN;
    return c;
  }
  const double count = static_cast<double>(n);
  c.largest = largest;
  c.mean_absolute = sum_abs / count;
  c.root_mean_square = std::sqrt(sum_sq / count);

  const double mean_x = sum_x / count, mean_y = sum_y / count;
  double sxx = 0.0, syy = 0.0, sxy = 0.0;
  for (int i = 1; i <= nt; ++i) {
    for (int j = 1; j <= i - shift; ++j) {
      const double dx = before(i, j) - mean_x, dy = after(i, j) - mean_y;
      sxx = sxx + dx * dx;
      syy = syy + dy * dy;
      sxy = sxy + dx * dy;
    }
  }
  // Elements that do not vary give 0 / 0: no correlation.
  c.correlation = sxy / std::sqrt(sxx * syy);
  return c;
}

}  // namespace

void measure_covariance_changes(RunState& s) { s.change_covariance = changes(s.G, s.GADJ, s.nt, true); }

void measure_correlation_changes(RunState& s) { s.change_correlation = changes(s.PAR, s.PARADJ, s.nt, false); }

void measure_changes(RunState& s) {
  measure_covariance_changes(s);
  measure_correlation_changes(s);
}

}  // namespace vcshrink
