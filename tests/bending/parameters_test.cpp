// The genetic parameters of a pair of matrices: heritabilities, both correlations and
// the zero-variance rule with its count.
#include "bending/parameters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "bending/ahead.h"
#include "bending/bending.h"
#include "run/run_state.h"
#include "bending_fixture.h"

namespace vcshrink {
namespace {

using testing::bits;

// derive_parameters on hand-made genetic (A) and phenotypic (Q) matrices.
TEST(DeriveParameters, ZeroVarianceRule) {
  struct Case {
    const char* what;
    double a11, a22, a33;
    int count;
    bool pair12, pair13, pair23;  // whether the pair's correlations are computed
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"all variances above the limit", 2.0, 3.0, 4.0, 0, true, true, true},
      {"a variance exactly at the limit is not below it", MinVariance, 3.0, 4.0, 0, true, true, true},
      {"one variance below the limit resets its two pairs", 5e-07, 3.0, 4.0, 2, false, false, true},
      {"negative variance counts as zero", 2.0, -0.5, 4.0, 2, false, true, false},
      {"a pair with both variances below is counted once", 0.0, 0.0, 4.0, 3, false, false, false},
      {"a NaN variance is not below the limit", nan, 3.0, 4.0, 0, true, true, true},
  };
  for (const Case& c : cases) {
    TraitMatrix A, Q, M;
    const double diag[] = {c.a11, c.a22, c.a33};
    for (int i = 1; i <= 3; ++i) {
      A(i, i) = diag[i - 1];
      Q(i, i) = 10.0 * i;
      for (int j = 1; j <= 3; ++j)
        if (i != j) {
          A(i, j) = 0.01 * (i + j);
          Q(i, j) = 0.5 * (i + j);
        }
    }
    EXPECT_EQ(derive_parameters(A, Q, 3, M), c.count) << c.what;
    const bool computed[4][4] = {{}, {false, false, c.pair12, c.pair13}, {false, c.pair12, false, c.pair23},
                                 {false, c.pair13, c.pair23, false}};
    for (int i = 1; i <= 2; ++i)
      for (int j = i + 1; j <= 3; ++j) {
        if (computed[i][j]) {
          EXPECT_EQ(bits(M(i, j)), bits(Q(i, j) / std::sqrt(Q(i, i) * Q(j, j)))) << c.what << " " << i << j;
          EXPECT_EQ(bits(M(j, i)), bits(A(i, j) / std::sqrt(A(i, i) * A(j, j)))) << c.what << " " << j << i;
        } else {
          EXPECT_EQ(bits(M(i, j)), bits(0.0)) << c.what << " " << i << j;
          EXPECT_EQ(bits(M(j, i)), bits(0.0)) << c.what << " " << j << i;
        }
      }
    for (int k = 1; k <= 3; ++k) EXPECT_EQ(bits(M(k, k)), bits(A(k, k) / Q(k, k))) << c.what << " heritability " << k;
  }
}

TEST(DeriveParameters, OneTraitHasNoPairs) {
  TraitMatrix A, Q, M;
  A(1, 1) = 0.0;
  Q(1, 1) = 0.0;
  EXPECT_EQ(derive_parameters(A, Q, 1, M), 0);
  EXPECT_TRUE(std::isnan(M(1, 1)));  // 0 / 0, unguarded
  EXPECT_EQ(M(1, 2), 0.0);
  EXPECT_EQ(M(2, 1), 0.0);
}

// Shared with a second thread (as beyond 256 traits), the pairs take the same values and
// the same count as in one pass, at orders around the cut and with zero variances on both
// sides of it; and the bent matrices, formed the same way, take the values of one pass.
TEST(DeriveParameters, SharedWithASecondThreadTheSameBits) {
  for (const int nt : {256, 300, 301}) {
    ASSERT_TRUE(worth_sharing(nt));
    TraitMatrix A, Q, one, shared;
    for (TraitMatrix* m : {&A, &Q, &one, &shared}) m->resize(nt);
    for (int j = 1; j <= nt; ++j)
      for (int i = 1; i <= nt; ++i) {
        const double x = std::sin(0.37 * i + 0.11 * j * j) + (i == j ? 3.0 : 0.0);
        A(i, j) = x;
        Q(i, j) = 2.5 * x + (i == j ? 1.0 : 0.0);
      }
    for (const int zero : {3, nt / 2, 200, nt}) A(zero, zero) = 0.0;
    const int count = derive_parameters(A, Q, nt, one);
    EXPECT_EQ(derive_parameters_shared(A, Q, nt, shared), count);
    EXPECT_GT(count, 0);
    for (int j = 1; j <= nt; ++j)
      for (int i = 1; i <= nt; ++i) ASSERT_EQ(bits(shared(i, j)), bits(one(i, j))) << nt << ": " << i << ", " << j;

    RunState s;
    size_storage(s, nt);
    s.nt = nt;
    s.cr = 1.0 / 0.7;
    s.eigmean = 0.813;
    s.G = A;
    s.R = Q;
    bend_matrices(s, 0.37);
    for (int j = 1; j <= nt; ++j)
      for (int i = 1; i <= nt; ++i) {
        const double g = 0.37 * s.eigmean * Q(i, j) + (1.0 - 0.37) * A(i, j);
        ASSERT_EQ(bits(s.GADJ(i, j)), bits(g)) << nt << ": " << i << ", " << j;
        ASSERT_EQ(bits(s.PADJ(i, j)), bits(g + Q(i, j)));
        ASSERT_EQ(bits(s.GFADJ(i, j)), bits(s.cr * g));
      }
  }
}

// Every pair as its own formula gives it, to the bit, at orders below, at and across the
// columns the genetic correlations are laid out by, in one pass and shared: the genetic
// correlation from A's element above the diagonal (A here not symmetric), both
// correlations of a pair with a zero genetic variance 0.
TEST(DeriveParameters, EveryPairAsItsOwnFormulaGivesIt) {
  for (const int nt : {2, 31, 33, 101, 150, 300}) {
    TraitMatrix A, Q, one, shared;
    for (TraitMatrix* m : {&A, &Q, &one, &shared}) m->resize(nt);
    for (int j = 1; j <= nt; ++j)
      for (int i = 1; i <= nt; ++i) {
        A(i, j) = std::sin(0.37 * i + 0.11 * j * j) + (i == j ? 3.0 : 0.0);
        Q(i, j) = std::cos(0.23 * i * j) + (i == j ? 5.0 : 0.0);
      }
    for (const int zero : {1, nt / 2, nt}) A(zero, zero) = 0.0;
    const int count = derive_parameters(A, Q, nt, one);
    EXPECT_EQ(derive_parameters_shared(A, Q, nt, shared), count) << nt;
    int zero_pairs = 0;
    for (int j = 1; j <= nt; ++j)
      for (int i = 1; i < j; ++i) {
        const bool zero = A(i, i) < MinVariance || A(j, j) < MinVariance;
        zero_pairs += zero;
        const double phenotypic = zero ? 0.0 : Q(i, j) / std::sqrt(Q(i, i) * Q(j, j));
        const double genetic = zero ? 0.0 : A(i, j) / std::sqrt(A(i, i) * A(j, j));
        for (const TraitMatrix* m : {&one, &shared}) {
          ASSERT_EQ(bits((*m)(i, j)), bits(phenotypic)) << nt << ": " << i << ", " << j;
          ASSERT_EQ(bits((*m)(j, i)), bits(genetic)) << nt << ": " << j << ", " << i;
        }
      }
    EXPECT_EQ(count, zero_pairs) << nt;
  }
}

}  // namespace
}  // namespace vcshrink
