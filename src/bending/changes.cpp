#include "bending/changes.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace vcshrink {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Rows of the lower triangle, which lie across the matrices' storage, are gathered this
// many at a time into a buffer down the columns, then taken from it in row order.
constexpr int Panel = 32;
// Beyond this many traits the rows are gathered; below, the matrices stay in the cache.
constexpr int GatheredTraits = 100;
// Columns ahead whose runs are asked for before they are read.
constexpr int Ahead = 8;

// Calls take(x, y, i, j) for before(i, j) and after(i, j) over the rows i = 1..nt and,
// within row i, the columns j = 1..i - shift, in that order.
// Up to GatheredTraits traits the elements are read in place (nothing allocated).
template <class Take>
void in_row_order(const TraitMatrix& before, const TraitMatrix& after, int nt, int shift, std::vector<double>& bx,
                  std::vector<double>& by, const Take& take) {
  if (nt <= GatheredTraits) {
    for (int i = 1; i <= nt; ++i)
      for (int j = 1; j <= i - shift; ++j) take(before(i, j), after(i, j), i, j);
    return;
  }
  const std::size_t stride = static_cast<std::size_t>(nt);
  for (int i0 = 1; i0 <= nt; i0 += Panel) {
    const int rows = std::min(Panel, nt - i0 + 1);
    const int last = i0 + rows - 1;
    // Column j holds row i's element for the rows i >= j + shift of the panel. Each
    // column's run lies a column's storage beyond the last, where the processor does not
    // look ahead by itself: the runs a few columns on are asked for early.
    for (int j = 1; j <= last - shift; ++j) {
      if (j + Ahead <= last - shift) {
        const int r0 = std::max(0, j + Ahead + shift - i0);
        const std::size_t column = static_cast<std::size_t>(j + Ahead - 1);
        for (int r = r0; r < rows; r += 8) {
          const std::size_t row = static_cast<std::size_t>(i0 + r - 1);
          __builtin_prefetch(before.a.data() + row + column * static_cast<std::size_t>(before.ld));
          __builtin_prefetch(after.a.data() + row + column * static_cast<std::size_t>(after.ld));
        }
      }
      for (int r = std::max(0, j + shift - i0); r < rows; ++r) {
        const std::size_t at = static_cast<std::size_t>(r) * stride + static_cast<std::size_t>(j - 1);
        bx[at] = before(i0 + r, j);
        by[at] = after(i0 + r, j);
      }
    }
    for (int r = 0; r < rows; ++r) {
      const int i = i0 + r;
      const double* const x = bx.data() + static_cast<std::size_t>(r) * stride;
      const double* const y = by.data() + static_cast<std::size_t>(r) * stride;
      for (int j = 1; j <= i - shift; ++j) take(x[j - 1], y[j - 1], i, j);
    }
  }
}

// The figures of before against after over the rows i = 1..nt and, within row i, the
// columns j = 1..i (with the diagonal) or 1..i - 1 (without it), in that order. Sums from
// 0 in that order; the correlation from the deviations about the two means.
ChangeFigures changes(const TraitMatrix& before, const TraitMatrix& after, int nt, bool diagonal) {
  ChangeFigures c;
  const int shift = diagonal ? 0 : 1;
  const std::size_t panel = nt > GatheredTraits ? static_cast<std::size_t>(Panel) * static_cast<std::size_t>(nt) : 0;
  std::vector<double> bx(panel), by(panel);
  int n = 0;
  double largest = -1.0;  // below every absolute change; a NaN change replaces it and stays
  double sum_abs = 0.0, sum_sq = 0.0, sum_x = 0.0, sum_y = 0.0;
  in_row_order(before, after, nt, shift, bx, by, [&](double x, double y, int i, int j) {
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
  });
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
  in_row_order(before, after, nt, shift, bx, by, [&](double x, double y, int, int) {
    const double dx = x - mean_x, dy = y - mean_y;
    sxx = sxx + dx * dx;
    syy = syy + dy * dy;
    sxy = sxy + dx * dy;
  });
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
