// The rules on the size of G's and R's elements and on a coefficient that would lose G's
// scale: the element named is the first of the lower triangle in row order, wherever
// others lie, and products of two variances are refused only where one overflows or
// vanishes.
#include "run/answer_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vcshrink {
namespace {

// A run of nt traits: G and R the identity but for the elements given, coefficient c.
RunState run_of(int nt, double c, const std::vector<std::pair<std::pair<int, int>, double>>& g,
                const std::vector<std::pair<std::pair<int, int>, double>>& r = {}) {
  RunState s;
  s.nt = nt;
  size_storage(s, nt);
  s.coefficient = c;
  s.cr = 1.0 / c;
  for (int i = 1; i <= nt; ++i) s.G(i, i) = s.R(i, i) = 1.0;
  for (const auto& [at, x] : g) s.G(at.first, at.second) = s.G(at.second, at.first) = x;
  for (const auto& [at, x] : r) s.R(at.first, at.second) = s.R(at.second, at.first) = x;
  return s;
}

TEST(AnswerRules, TheFirstElementInRowOrderAndPairsOfVariances) {
  const std::string too_small = "Coefficient of relationship is too small for the genetic matrix!";
  const std::string too_large = "Coefficient of relationship is too large for the genetic matrix!";
  struct Case {
    const char* what;
    RunState s;
    std::string coefficient, magnitude;  // empty: accepted
  } cases[] = {
      {"plain, 40 traits", run_of(40, 0.5, {{{31, 2}, 0.3}}), "", ""},
      // Down the columns (3, 1) comes before (2, 2); in row order (2, 2) is first.
      {"two elements beyond the range",
       run_of(40, 1.0, {{{33, 1}, 1e150}, {{32, 32}, 3e120}}),
       "",
       "the genetic matrix G holds 3e+120 at (32, 32), beyond 1e+100 in magnitude, where the arithmetic of bending "
       "overflows; express the traits in larger units"},
      {"R below the range far down its first column",
       run_of(35, 1.0, {}, {{{35, 1}, -2e-120}}),
       "",
       "the residual matrix R holds -2e-120 at (35, 1), below 1e-100 in magnitude, where the arithmetic of bending "
       "loses it; express the traits in smaller units"},
      {"an element that overflows over the coefficient", run_of(3, 1e-250, {{{3, 1}, 1e80}}), too_small,
       "the genetic matrix G over the coefficient of relationship holds 1e+250 at (1, 1), beyond 1e+100 in magnitude, "
       "where the arithmetic of bending overflows; express the traits in larger units"},
      {"an element that vanishes over the coefficient", run_of(3, 1e250, {{{2, 2}, 1e-80}}), too_large,
       "the genetic matrix G over the coefficient of relationship holds 1e-250 at (1, 1), below 1e-100 in magnitude, "
       "where the arithmetic of bending loses it; express the traits in smaller units"},
      // Each element keeps its scale; the product of the two variances does not.
      {"two variances whose product overflows", run_of(40, 0.5, {{{12, 12}, 1e154}, {{39, 39}, 1e154}}), too_small,
       "the genetic matrix G holds 1e+154 at (12, 12), beyond 1e+100 in magnitude, where the arithmetic of bending "
       "overflows; express the traits in larger units"},
      {"two variances whose product vanishes", run_of(40, 100.0, {{{5, 5}, 1e-160}, {{6, 6}, 1e-160}}), too_large,
       "the genetic matrix G holds 1e-160 at (5, 5), below 1e-100 in magnitude, where the arithmetic of bending "
       "loses it; express the traits in smaller units"},
      {"one large variance alone", run_of(40, 0.5, {{{12, 12}, 1e154}}), "",
       "the genetic matrix G holds 1e+154 at (12, 12), beyond 1e+100 in magnitude, where the arithmetic of bending "
       "overflows; express the traits in larger units"},
      {"a zero variance among them", run_of(40, 0.5, {{{7, 7}, 0.0}}), "", ""},
  };
  for (const Case& c : cases) {
    const char* refusal = coefficient_refusal(c.s, true);
    EXPECT_EQ(refusal ? std::string(refusal) : std::string(), c.coefficient) << c.what;
    EXPECT_EQ(magnitude_refusal(c.s), c.magnitude) << c.what;
  }
}

}  // namespace
}  // namespace vcshrink
