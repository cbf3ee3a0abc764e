// The figures of what bending changed, against the same figures summed element by
// element in row order of the lower triangle: the same bits at orders below, at and
// across the rows the elements are gathered by, with the diagonal and without it, the
// largest change found first in row order, and a NaN change kept as the largest.
#include "bending/changes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "bending_fixture.h"
#include "random_covariances.h"

namespace vcshrink {
namespace {

using testing::bits;
using testing::Uniform;

// The figures as summed one element at a time in row order.
ChangeFigures in_row_order(const TraitMatrix& before, const TraitMatrix& after, int nt, bool diagonal) {
  ChangeFigures c;
  int n = 0;
  double largest = -1.0, sum_abs = 0.0, sum_sq = 0.0, sum_x = 0.0, sum_y = 0.0;
  for (int i = 1; i <= nt; ++i)
    for (int j = 1; j <= (diagonal ? i : i - 1); ++j) {
      const double d = after(i, j) - before(i, j), a = std::fabs(d);
      if (std::isnan(a) ? !std::isnan(largest) : a > largest) {
        largest = a;
        c.largest_row = i;
        c.largest_column = j;
      }
      sum_abs = sum_abs + a;
      sum_sq = sum_sq + d * d;
      sum_x = sum_x + before(i, j);
      sum_y = sum_y + after(i, j);
      ++n;
    }
  c.elements = n;
  if (n == 0) return c;
  c.largest = largest;
  c.mean_absolute = sum_abs / n;
  c.root_mean_square = std::sqrt(sum_sq / n);
  const double mx = sum_x / n, my = sum_y / n;
  double sxx = 0.0, syy = 0.0, sxy = 0.0;
  for (int i = 1; i <= nt; ++i)
    for (int j = 1; j <= (diagonal ? i : i - 1); ++j) {
      const double dx = before(i, j) - mx, dy = after(i, j) - my;
      sxx = sxx + dx * dx;
      syy = syy + dy * dy;
      sxy = sxy + dx * dy;
    }
  c.correlation = sxy / std::sqrt(sxx * syy);
  return c;
}

void expect_same(const ChangeFigures& got, const ChangeFigures& want, const std::string& what) {
  EXPECT_EQ(got.elements, want.elements) << what;
  EXPECT_EQ(bits(got.largest), bits(want.largest)) << what;
  EXPECT_EQ(got.largest_row, want.largest_row) << what;
  EXPECT_EQ(got.largest_column, want.largest_column) << what;
  EXPECT_EQ(bits(got.mean_absolute), bits(want.mean_absolute)) << what;
  EXPECT_EQ(bits(got.root_mean_square), bits(want.root_mean_square)) << what;
  EXPECT_EQ(bits(got.correlation), bits(want.correlation)) << what;
}

TEST(Changes, TheSameBitsAsSummedElementByElementInRowOrder) {
  Uniform u(404);
  for (const int nt : {2, 31, 100, 101, 132, 150, 300}) {
    for (const bool with_nan : {false, true}) {
      const std::string what = std::to_string(nt) + (with_nan ? " traits, a NaN" : " traits");
      RunState s;
      s.nt = nt;
      size_storage(s, nt);
      // Both triangles differ, so that an element read from the wrong one shows.
      for (int j = 1; j <= nt; ++j)
        for (int i = 1; i <= nt; ++i) {
          s.G(i, j) = u();
          s.GADJ(i, j) = s.G(i, j) + 0.1 * u();
          s.PAR(i, j) = u();
          s.PARADJ(i, j) = s.PAR(i, j) + 0.1 * u();
        }
      // Two changes of one size in the last row: (nt, 1) is the first in row order.
      s.GADJ(nt, 2) = s.G(nt, 2) + 5.0;
      s.GADJ(nt, 1) = s.G(nt, 1) + 5.0;
      if (with_nan) s.PARADJ(nt, std::max(1, nt / 2)) = std::numeric_limits<double>::quiet_NaN();
      measure_changes(s);
      expect_same(s.change_covariance, in_row_order(s.G, s.GADJ, nt, true), what + ", covariances");
      expect_same(s.change_correlation, in_row_order(s.PAR, s.PARADJ, nt, false), what + ", correlations");
      EXPECT_EQ(s.change_covariance.largest_row, nt) << what;
      EXPECT_EQ(s.change_covariance.largest_column, 1) << what;
    }
  }
}

}  // namespace
}  // namespace vcshrink
