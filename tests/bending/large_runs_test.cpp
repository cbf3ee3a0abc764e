// Runs of more than 30 traits through the bending steps in the driver's order: the storage
// sized for the run, and the ways such a run ends or warns - R without a Cholesky
// factor, an adjusted phenotypic matrix singular at a grid factor, a phenotypic matrix
// G + R that is not positive definite (at any size).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bending/bending.h"
#include "bending/definiteness.h"
#include "collected_warnings.h"
#include "run_end.h"

namespace vcshrink {
namespace {

using testing::CollectedWarnings;
using testing::run_end_of;

// A run of nt traits with diagonal G and R (their diagonals given), prior heritability
// 0.3 and genetic correlation 0.1, equal weights, coefficient 1.
RunState diagonal_run(int proc, const std::vector<double>& g, const std::vector<double>& r) {
  RunState s;
  s.proc = proc;
  s.nt = static_cast<int>(g.size());
  s.coefficient = 1.0;
  s.cr = 1.0;
  size_storage(s, s.nt);
  for (int i = 1; i <= s.nt; ++i) {
    s.G(i, i) = g[static_cast<std::size_t>(i - 1)];
    s.R(i, i) = r[static_cast<std::size_t>(i - 1)];
    s.W(i) = 1.0;
    for (int j = 1; j <= s.nt; ++j) s.PRIOR(i, j) = i == j ? 0.3 : 0.1;
  }
  return s;
}

// The bending steps as the driver takes them, up to the eigenvalue checks.
void bend(RunState& s, Warnings& warnings) {
  check_residual_definiteness(s, warnings);
  prepare_covariances(s);
  find_eigenvalues(s);
  warn_phenotypic_definiteness(s, warnings);
  if (s.proc == 2) {
    run_fixed_procedure(s);
  } else {
    optimize_bending(s);
  }
  check_bent_definiteness(s, warnings);
}

bool has_line_with(const std::vector<std::string>& lines, const std::string& text) {
  for (const std::string& l : lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

TEST(LargeRuns, StorageIsSizedForTheRunAndTheExactOrderKeepsItsOwn) {
  RunState s;
  size_storage(s, 30);
  EXPECT_EQ(s.G.ld, MaxTraits);
  EXPECT_EQ(s.G.a.size(), 900u);
  size_storage(s, 31);
  for (const TraitMatrix* m :
       {&s.G, &s.R, &s.PRIOR, &s.P, &s.GF, &s.GADJ, &s.PADJ, &s.GFADJ, &s.PARADJ, &s.GFPRIOR, &s.PAR}) {
    EXPECT_EQ(m->ld, 31);
    EXPECT_EQ(m->a.size(), 961u);
  }
  for (const TraitVector* v : {&s.W, &s.SCALE, &s.BIDX, &s.EIG, &s.EIGADJ}) EXPECT_EQ(v->v.size(), 31u);
  EXPECT_EQ(s.RINV.ld, MaxTraits);
  EXPECT_EQ(s.WK.ld, MaxTraits);
}

// R = I but for one negative variance: "matrix singulaer!", status 2, R and its
// smallest eigenvalue named, for either procedure.
TEST(LargeRuns, ResidualWithoutACholeskyFactorEndsTheRunNamingIt) {
  for (const int proc : {1, 2}) {
    std::vector<double> r(40, 1.0);
    r[17] = -0.5;
    RunState s = diagonal_run(proc, std::vector<double>(40, 0.5), r);
    CollectedWarnings w;
    const auto end = run_end_of([&] { bend(s, w); });
    ASSERT_TRUE(end.has_value()) << proc;
    EXPECT_EQ(end->status, ExitStatus::SingularMatrix);
    EXPECT_EQ(end->console_notice, "matrix singulaer!");
    EXPECT_EQ(end->diagnostic, "the residual matrix R is not positive definite: its smallest eigenvalue is -0.5");
  }
}

// R = I and G = diag(-2, 1/15, ..., 1/15) of 31 traits: eigmean 0, so the first
// eigenvalue bent by f is -2 (1 - f) and the adjusted phenotypic matrix is singular at
// f = 0.5 exactly. The search ends there, naming the factor; the report is never reached.
TEST(LargeRuns, AdjustedPhenotypicMatrixSingularAtAGridFactorEndsTheRun) {
  std::vector<double> g(31, 1.0 / 15.0);
  g[0] = -2.0;
  RunState s = diagonal_run(1, g, std::vector<double>(31, 1.0));
  CollectedWarnings w;
  const auto end = run_end_of([&] { bend(s, w); });
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->status, ExitStatus::SingularMatrix);
  EXPECT_EQ(end->console_notice, "matrix singulaer!");
  EXPECT_NE(end->diagnostic.find("the adjusted phenotypic matrix at bending factor 0.500 of the search cannot be "
                                 "inverted"),
            std::string::npos)
      << end->diagnostic;
}

// A negative prior heritability makes every score undefined, as in the exact order: no
// factor is chosen, and the run ends naming the cause.
TEST(LargeRuns, UndefinedScoresChooseNoFactor) {
  RunState s = diagonal_run(1, std::vector<double>(33, 0.5), std::vector<double>(33, 1.0));
  s.PRIOR(2, 2) = -0.1;
  CollectedWarnings w;
  const auto end = run_end_of([&] { bend(s, w); });
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->status, ExitStatus::NoFactor);
  EXPECT_EQ(end->diagnostic, "no bending factor could be chosen: the prior heritability of trait 2 is zero or below");
}

// An eigenvalue of R^-1 G below -1 makes G + R indefinite: a warning, at 2 traits (the
// exact order) and at 35, for the fixed procedure, whose run goes on.
TEST(LargeRuns, PhenotypicMatrixNotPositiveDefiniteIsWarnedAtAnySize) {
  for (const int nt : {2, 35}) {
    std::vector<double> g(static_cast<std::size_t>(nt), 1.0);
    g[0] = -1.5;
    RunState s = diagonal_run(2, g, std::vector<double>(static_cast<std::size_t>(nt), 1.0));
    s.bf = 0.2;
    CollectedWarnings w;
    EXPECT_FALSE(run_end_of([&] { bend(s, w); }).has_value()) << nt;
    EXPECT_TRUE(has_line_with(w.lines,
                              "warning: the phenotypic matrix G + R is not positive definite: the smallest "
                              "eigenvalue of R^-1 G is -1.5, below -1"))
        << nt;
    // Bending by 0.2 moves -1.5 to 0.8 (-1.5) + 0.2 eigmean.
    EXPECT_NEAR(s.EIGADJ(1), 0.8 * -1.5 + 0.2 * s.eigmean, 1e-12) << nt;
  }
}

// Diagonal G and R of 31 traits, fixed factor 0.4: the mean eigenvalue is the mean of
// G(i,i) / R(i,i), and every trait, the 31st included, is bent and gets its parameters.
TEST(LargeRuns, FixedProcedureBendsEveryTrait) {
  std::vector<double> g, r;
  for (int i = 1; i <= 31; ++i) {
    g.push_back(0.2 + 0.01 * i);
    r.push_back(1.0 + 0.02 * i);
  }
  RunState s = diagonal_run(2, g, r);
  s.bf = 0.4;
  CollectedWarnings w;
  bend(s, w);
  double sum = 0;
  for (int i = 0; i < 31; ++i) sum += g[static_cast<std::size_t>(i)] / r[static_cast<std::size_t>(i)];
  EXPECT_NEAR(s.eigmean, sum / 31, 1e-14);
  for (int i = 1; i <= 31; ++i) {
    const double ri = r[static_cast<std::size_t>(i - 1)];
    const double gadj = 0.6 * g[static_cast<std::size_t>(i - 1)] + 0.4 * s.eigmean * ri;
    EXPECT_NEAR(s.GFADJ(i, i), gadj, 1e-14) << i;
    EXPECT_NEAR(s.PADJ(i, i), gadj + ri, 1e-14) << i;
    EXPECT_NEAR(s.PARADJ(i, i), gadj / (gadj + ri), 1e-14) << i;
  }
  EXPECT_EQ(s.PARADJ(31, 30), 0.0);
  EXPECT_TRUE(s.eig_formed);
  EXPECT_TRUE(s.gadj_positive_definite);
  EXPECT_TRUE(w.lines.empty());
}

}  // namespace
}  // namespace vcshrink
