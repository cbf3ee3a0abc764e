// The checks two elements at a time: each comparison gives what the operator on one
// double gives (NaN, infinities and signed zeros included), a look over the lower
// triangle finds an element wherever it lies in it, and nowhere else, and a copy of the
// lower triangle takes it whole and says whether it is finite.
#include "matrix/element_pairs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace vcshrink {
namespace {

TEST(ElementPairs, ComparisonsAreThoseOfOneDouble) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double values[] = {0.0, -0.0, 1.0, -1.0, 1e-310, -1e-310, 1e100, -1e-100, inf, -inf, nan, 0.5};
  for (const double x : values) {
    for (const double b : values) {
      if (std::isnan(b)) continue;  // the bounds the checks compare with are numbers
      SCOPED_TRACE(std::to_string(x) + " against " + std::to_string(b));
      const ElementPair p = both(x);  // x in both places
      EXPECT_EQ(any(p < b), x < b);
      EXPECT_EQ(any(p > b), x > b);
      EXPECT_EQ(any(p <= b), x <= b);
      EXPECT_EQ(any(p >= b), x >= b);
      EXPECT_EQ(any(p == b), x == b);
      EXPECT_EQ(any(p != b), x != b);
      EXPECT_EQ(any(~(p < b)), !(x < b));
      EXPECT_EQ(any((p > b) & (p != 0.0)), x > b && x != 0.0);
      EXPECT_EQ(any((p < b) | (p == 0.0)), x < b || x == 0.0);
      EXPECT_EQ(any(magnitude(p) == std::fabs(x)), std::fabs(x) == std::fabs(x));
      EXPECT_EQ(any(2.0 * p == 2.0 * x), 2.0 * x == 2.0 * x);
    }
  }
  // Each lane on its own.
  const double two[] = {1.0, 5.0};
  EXPECT_TRUE(any(load_pair(two) > 4.0));
  EXPECT_TRUE(any(load_pair(two) < 2.0));
  EXPECT_FALSE(any(load_pair(two) > 5.0));
  EXPECT_FALSE(any(no_element()));
}

TEST(ElementPairs, TheLowerTriangleLookedOverWhereverTheElementLies) {
  const auto marked = [](ElementPair x) { return x > 1.0; };
  for (const int nt : {1, 2, 3, 4, 5, 8, 31, 37}) {
    TraitMatrix m;
    m.resize(nt);
    // Nothing marked: nothing found.
    EXPECT_FALSE(any_in_lower_triangle(m, nt, true, marked)) << nt;
    for (int j = 1; j <= nt; ++j) {
      for (int i = 1; i <= nt; ++i) {
        m(i, j) = 2.0;
        const bool lower = i >= j, below = i > j;
        EXPECT_EQ(any_in_lower_triangle(m, nt, true, marked), lower) << nt << ": (" << i << ", " << j << ")";
        EXPECT_EQ(any_in_lower_triangle(m, nt, false, marked), below) << nt << ": (" << i << ", " << j << ")";
        m(i, j) = 0.0;
      }
    }
    // Beyond the leading block of a matrix of 30 rows a column: never looked at.
    if (nt < 30) {
      m(nt + 1, 1) = 2.0;
      m(30, nt) = 2.0;
      EXPECT_FALSE(any_in_lower_triangle(m, nt, true, marked)) << nt;
    }
  }
}

// The copy of a lower triangle takes every element of it and no other, and says whether
// they are all finite; the largest magnitude is that of the largest element.
TEST(ElementPairs, CopiesOfTheLowerTriangleAndItsLargestMagnitude) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const int n : {1, 2, 3, 7, 8}) {
    const int lda = n + 3, ldb = n + 1;
    std::vector<double> a(static_cast<std::size_t>(lda * n)), b(static_cast<std::size_t>(ldb * n), -7.0);
    for (std::size_t k = 0; k < a.size(); ++k) a[k] = static_cast<double>(k) * (k % 2 ? -1.0 : 1.0);
    EXPECT_TRUE(copy_lower_triangle(a.data(), lda, n, b.data(), ldb)) << n;
    double top = 0.0;
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i) {
        const double from = a[static_cast<std::size_t>(i + lda * j)];
        EXPECT_EQ(b[static_cast<std::size_t>(i + ldb * j)], i >= j ? from : -7.0) << n << ": (" << i << ", " << j << ")";
        if (i >= j) top = std::max(top, std::fabs(from));
      }
    EXPECT_EQ(largest_in_lower_triangle(a.data(), lda, n), top) << n;
    // One element not finite, on the diagonal or below it, or above it (not copied).
    for (const double bad : {nan, -std::numeric_limits<double>::infinity()}) {
      for (const int at : {0, n - 1, (n - 1) * lda, n - 1 + (n - 1) * lda}) {
        std::vector<double> c = a;
        c[static_cast<std::size_t>(at)] = bad;
        const bool lower = at % lda >= at / lda;
        EXPECT_EQ(copy_lower_triangle(c.data(), lda, n, b.data(), ldb), !lower) << n << " at " << at;
      }
    }
  }
}

}  // namespace
}  // namespace vcshrink
