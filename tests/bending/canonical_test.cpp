// The canonical search against the grid search of the program on random sets of 2 to 30
// traits, against a direct computation (a Cholesky solve with every adjusted phenotypic matrix) at
// 31 to 120 traits, its failures, the smallest positive definite factor and the
// continuous optimum.
#include <gtest/gtest.h>
#include <lapacke.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bending/bending.h"
#include "bending/canonical.h"
#include "bending/definiteness.h"
#include "bending_fixture.h"
#include "full_decomposition.h"
#include "random_covariances.h"
#include "run_end.h"

namespace vcshrink {
namespace {

using testing::make_state;
using testing::random_input;
using testing::RandomInput;
using testing::Rows;
using testing::run_end_of;
using testing::Uniform;

// The canonical input of a prepared run state (leading dimension 30); the run's eigmean.
CanonicalInput input_of(const RunState& s) {
  CanonicalInput in;
  in.n = s.nt;
  in.ld = MaxTraits;
  in.G = s.G.a.data();
  in.R = s.R.a.data();
  in.eigmean = s.eigmean;
  in.GFPRIOR = s.GFPRIOR.a.data();
  in.SCALE = s.SCALE.v.data();
  in.cr = s.cr;
  return in;
}

// The input of n x n matrices stored densely (leading dimension n).
CanonicalInput dense_input(int n, const std::vector<double>& G, const std::vector<double>& R,
                           const std::vector<double>& gfprior, const std::vector<double>& scale, double cr) {
  CanonicalInput in;
  in.n = n;
  in.ld = n;
  in.G = G.data();
  in.R = R.data();
  in.GFPRIOR = gfprior.data();
  in.SCALE = scale.data();
  in.cr = cr;
  return in;
}

RunState state_of(const RandomInput& x) {
  RunState s;
  s.proc = 1;
  s.nt = x.n;
  s.cr = 1.0 / x.coefficient;
  for (int j = 0; j < x.n; ++j) {
    for (int i = 0; i < x.n; ++i) {
      const std::size_t e = static_cast<std::size_t>(i + x.n * j);
      s.G(i + 1, j + 1) = x.G[e];
      s.R(i + 1, j + 1) = x.R[e];
      s.PRIOR(i + 1, j + 1) = x.PRIOR[e];
    }
    s.W(j + 1) = x.W[static_cast<std::size_t>(j)];
  }
  return s;
}

double max_abs(const double* v, int n) {
  double m = 0.0;
  for (int i = 0; i < n; ++i) m = std::max(m, std::fabs(v[i]));
  return m;
}

// 1,000 random sets of 2 to 30 traits: every grid score within 1e-11 of the grid search's,
// relative to the set's largest score (scores near a zero crossing have no relative digits
// of their own); the same chosen factor unless the two factors' scores agree to 1e-9; the
// index weights of the chosen factor; the eigenvalues and kpd of the definiteness check;
// every grid score the bits of the same factor scored alone.
TEST(CanonicalSearch, MatchesTheGridSearchOnRandomSets) {
  Uniform u(20201);
  CanonicalWorkspace ws;
  int negative = 0, different_choice = 0;
  for (int set = 0; set < 1000; ++set) {
    const int n = 2 + set % 29;
    RunState s = state_of(random_input(u, n));
    const std::string what = "set " + std::to_string(set) + " nt " + std::to_string(n);
    NoWarnings warnings;
    check_residual_definiteness(s, warnings);
    prepare_covariances(s);
    ASSERT_FALSE(run_end_of([&] { optimize_bending(s); })) << what;
    ASSERT_TRUE(find_eigenvalues(s)) << what;

    size_canonical(ws, n);
    const CanonicalInput in = input_of(s);
    const CanonicalDecomposition d = decompose_canonical(ws, in);
    ASSERT_EQ(d.failure, CanonicalFailure::None) << what;
    const CanonicalSearch c = search_canonical(ws, in);
    ASSERT_EQ(c.failure, CanonicalFailure::None) << what;
    ASSERT_TRUE(c.chosen) << what;

    const double scale = max_abs(s.RHO.data(), GridSize);
    for (int k = 0; k < GridSize; ++k)
      ASSERT_NEAR(ws.rho[static_cast<std::size_t>(k)], s.RHO[static_cast<std::size_t>(k)], 1e-11 * scale)
          << what << " k " << k;
    EXPECT_EQ(c.var_h, s.var_h) << what;  // formed in the same order
    // The grid is scored four factors to a vector; each score keeps the bits of the
    // factor scored alone, as the continuous optimum and the summary score it.
    for (int k = 0; k < GridSize; ++k)
      ASSERT_EQ(std::bit_cast<std::uint64_t>(ws.rho[static_cast<std::size_t>(k)]),
                std::bit_cast<std::uint64_t>(canonical_score(ws, 0.001 * k).score))
          << what << " k " << k;
    if (c.kbest != s.kbest) {
      ++different_choice;
      const double a = s.RHO[static_cast<std::size_t>(s.kbest)];
      const double b = s.RHO[static_cast<std::size_t>(c.kbest)];
      EXPECT_LE(std::fabs(a - b), 1e-9 * std::fabs(a)) << what << " kbest " << s.kbest << " vs " << c.kbest;
    }

    // Index weights of the grid search's factor, left in BIDX by scoring it again.
    evaluate_factor(s, s.bf_used);
    std::vector<double> bidx(static_cast<std::size_t>(n));
    canonical_index_weights(ws, s.bf_used, bidx.data());
    const double bscale = max_abs(s.BIDX.v.data(), n);
    for (int i = 0; i < n; ++i)
      ASSERT_NEAR(bidx[static_cast<std::size_t>(i)], s.BIDX(i + 1), 1e-10 * bscale) << what << " trait " << i + 1;

    const double lscale = 1.0 + std::max(std::fabs(s.EIG(1)), std::fabs(s.EIG(n)));
    for (int i = 0; i < n; ++i)
      ASSERT_NEAR(ws.lambda[static_cast<std::size_t>(i)], s.EIG(i + 1), 1e-11 * lscale) << what << " eigenvalue " << i;
    // kpd follows the sign of the smallest bent eigenvalue: where that is zero but for
    // rounding (G of low rank, lambda_1 = 0) the two solvers may fall on either side.
    if (d.kpd != s.kpd) {
      ASSERT_GE(std::min(d.kpd, s.kpd), 0) << what;
      const double f = 0.001 * std::min(d.kpd, s.kpd);
      EXPECT_LE(std::fabs(bent_eigenvalue(s.EIG(1), f, s.eigmean)), 1e-11 * lscale) << what;
    }
    EXPECT_FALSE(d.p_not_positive_definite) << what;
    if (s.EIG(1) < 0.0) ++negative;
  }
  // The sets do reach what they are meant to: many with G not positive definite.
  EXPECT_GT(negative, 200);
  EXPECT_LT(different_choice, 20);
}

// Without the run's eigmean the decomposition forms it from L^-1 G L^-T: the same mean.
TEST(CanonicalSearch, FormsTheMeanEigenvalueItself) {
  Uniform u(7);
  RunState s = state_of(random_input(u, 17));
  prepare_covariances(s);
  CanonicalWorkspace ws;
  size_canonical(ws, 17);
  CanonicalInput in = input_of(s);
  in.eigmean.reset();
  const CanonicalDecomposition d = decompose_canonical(ws, in);
  ASSERT_EQ(d.failure, CanonicalFailure::None);
  EXPECT_NEAR(d.eigmean, s.eigmean, 1e-13 * (1.0 + std::fabs(s.eigmean)));
  double sum = 0.0;
  for (double l : ws.lambda) sum += l;
  EXPECT_NEAR(d.eigmean, sum / 17, 1e-12 * (1.0 + std::fabs(s.eigmean)));
}

// The direct computation's own linear algebra, in plain loops, sharing nothing with the
// code under test: n x n column-major matrices, a Cholesky factor and its solves.
using Dense = std::vector<double>;

double& el(Dense& a, int n, int i, int j) { return a[static_cast<std::size_t>(i + n * j)]; }
double el(const Dense& a, int n, int i, int j) { return a[static_cast<std::size_t>(i + n * j)]; }

// a := its lower Cholesky factor; false when a is not positive definite.
bool cholesky(Dense& a, int n) {
  for (int j = 0; j < n; ++j) {
    double d = el(a, n, j, j);
    for (int k = 0; k < j; ++k) d -= el(a, n, j, k) * el(a, n, j, k);
    if (!(d > 0.0)) return false;
    el(a, n, j, j) = std::sqrt(d);
    for (int i = j + 1; i < n; ++i) {
      double v = el(a, n, i, j);
      for (int k = 0; k < j; ++k) v -= el(a, n, i, k) * el(a, n, j, k);
      el(a, n, i, j) = v / el(a, n, j, j);
    }
  }
  return true;
}

// x := (L L')^-1 x.
void cholesky_solve(const Dense& l, int n, double* x) {
  for (int i = 0; i < n; ++i) {
    for (int k = 0; k < i; ++k) x[i] -= el(l, n, i, k) * x[k];
    x[i] /= el(l, n, i, i);
  }
  for (int i = n - 1; i >= 0; --i) {
    for (int k = i + 1; k < n; ++k) x[i] -= el(l, n, k, i) * x[k];
    x[i] /= el(l, n, i, i);
  }
}

std::vector<double> times(const Dense& a, int n, const std::vector<double>& v) {
  std::vector<double> out(static_cast<std::size_t>(n), 0.0);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) out[static_cast<std::size_t>(i)] += el(a, n, i, j) * v[static_cast<std::size_t>(j)];
  return out;
}

double dot(const std::vector<double>& u, const std::vector<double>& v) {
  double s = 0.0;
  for (std::size_t i = 0; i < u.size(); ++i) s += u[i] * v[i];
  return s;
}

// The direct computation: for a factor f, P_f and cr G_f formed as the program bends,
// the index weights by solving P_f BIDX = cr G_f SCALE, the three quadratic forms as
// written. Every 7th grid factor, the chosen one and its neighbours, at 31 to 120 traits.
TEST(CanonicalSearch, MatchesADirectComputationBeyondThirtyTraits) {
  Uniform u(3131);
  for (int n : {31, 45, 64, 120}) {
    RandomInput x = random_input(u, n);
    const std::string what = "nt " + std::to_string(n);
    const Dense& G = x.G;
    const Dense& R = x.R;
    Dense P(G.size());
    for (std::size_t e = 0; e < G.size(); ++e) P[e] = G[e] + R[e];
    const double cr = 1.0 / x.coefficient;
    Dense l = R;
    ASSERT_TRUE(cholesky(l, n)) << what;
    double trace = 0.0;  // of R^-1 G, column by column
    for (int j = 0; j < n; ++j) {
      std::vector<double> column(G.begin() + n * j, G.begin() + n * (j + 1));
      cholesky_solve(l, n, column.data());
      trace += column[static_cast<std::size_t>(j)];
    }
    const double eigmean = trace / n;
    std::vector<double> scale(static_cast<std::size_t>(n));
    Dense gfprior(G.size());
    for (int i = 0; i < n; ++i) {
      scale[static_cast<std::size_t>(i)] =
          x.W[static_cast<std::size_t>(i)] / std::sqrt(std::max(el(G, n, i, i), MinVariance) * cr);
      el(gfprior, n, i, i) = el(P, n, i, i) * x.prior(i, i);
    }
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i)
        if (i != j) el(gfprior, n, i, j) = std::sqrt(el(gfprior, n, i, i) * el(gfprior, n, j, j)) * x.prior(i, j);
    const std::vector<double> prior_scale = times(gfprior, n, scale);
    const double var_h = dot(scale, prior_scale);
    const auto direct = [&](double f, std::vector<double>* weights) {
      Dense gadj(G.size()), padj(G.size());
      for (std::size_t e = 0; e < G.size(); ++e) {
        gadj[e] = (f * eigmean) * R[e] + (1.0 - f) * G[e];
        padj[e] = gadj[e] + R[e];
      }
      std::vector<double> bidx = times(gadj, n, scale);
      for (double& b : bidx) b *= cr;
      EXPECT_TRUE(cholesky(padj, n)) << what << " f " << f;
      cholesky_solve(padj, n, bidx.data());
      if (weights) *weights = bidx;
      return dot(bidx, prior_scale) / std::sqrt(std::max(var_h, 0.001) * dot(bidx, times(P, n, bidx)));
    };

    CanonicalWorkspace ws;
    size_canonical(ws, n);
    const CanonicalInput in = dense_input(n, x.G, x.R, gfprior, scale, cr);
    const CanonicalDecomposition d = decompose_canonical(ws, in);
    ASSERT_EQ(d.failure, CanonicalFailure::None) << what;
    EXPECT_NEAR(d.eigmean, eigmean, 1e-12 * (1.0 + std::fabs(eigmean))) << what;
    const CanonicalSearch c = search_canonical(ws, in);
    ASSERT_EQ(c.failure, CanonicalFailure::None) << what;
    ASSERT_TRUE(c.chosen) << what;
    EXPECT_NEAR(c.var_h, var_h, 1e-12 * var_h) << what;
    // To the bit as summed in order: each column's sum from 0 down its rows, then the
    // columns' terms from 0 in column order.
    double in_order = 0.0;
    for (int j = 0; j < n; ++j) {
      double t = 0.0;
      for (int i = 0; i < n; ++i) t = t + scale[static_cast<std::size_t>(i)] * el(gfprior, n, i, j);
      in_order = in_order + t * scale[static_cast<std::size_t>(j)];
    }
    EXPECT_EQ(c.var_h, in_order) << what;

    double top = 0.0;
    for (double r : ws.rho) top = std::max(top, std::fabs(r));
    std::vector<int> ks = {std::max(c.kbest - 1, 0), c.kbest, std::min(c.kbest + 1, 1000)};
    for (int k = 0; k <= 1000; k += 7) ks.push_back(k);
    for (int k : ks)
      EXPECT_NEAR(ws.rho[static_cast<std::size_t>(k)], direct(0.001 * k, nullptr), 1e-10 * top) << what << " k " << k;
    // The chosen factor is the best of the direct scores too, up to their agreement.
    const double at_best = direct(0.001 * c.kbest, nullptr);
    EXPECT_GE(at_best, direct(0.001 * std::max(c.kbest - 1, 0), nullptr) - 1e-10 * top) << what;
    EXPECT_GE(at_best, direct(0.001 * std::min(c.kbest + 1, 1000), nullptr) - 1e-10 * top) << what;

    std::vector<double> expected;
    direct(0.001 * c.kbest, &expected);
    std::vector<double> bidx(static_cast<std::size_t>(n));
    canonical_index_weights(ws, 0.001 * c.kbest, bidx.data());
    const double bscale = max_abs(expected.data(), n);
    for (int i = 0; i < n; ++i)
      EXPECT_NEAR(bidx[static_cast<std::size_t>(i)], expected[static_cast<std::size_t>(i)], 1e-9 * bscale)
          << what << " trait " << i + 1;
  }
}

// Beyond 30 traits the decomposition forms no eigenvector: against the full
// eigendecomposition the search was built on (tests/support/full_decomposition.h), on
// random sets of 31 to 300 traits (G of every rank, so clusters of equal eigenvalues), every
// grid score within 1e-12 of the largest, the same chosen factor unless the two scores
// agree to that, and the eigenvalues within 1e-12 of the largest.
TEST(CanonicalSearch, MatchesTheFullEigendecompositionBeyondThirtyTraits) {
  Uniform u(30300);
  CanonicalWorkspace ws;
  for (const int n : {31, 32, 37, 45, 60, 77, 100, 128, 150, 201, 256, 300}) {
    const RandomInput x = random_input(u, n);
    const std::string what = "nt " + std::to_string(n);
    const double cr = 1.0 / x.coefficient;
    std::vector<double> scale(static_cast<std::size_t>(n)), gfprior(x.G.size());
    for (int i = 0; i < n; ++i)
      scale[static_cast<std::size_t>(i)] = x.W[static_cast<std::size_t>(i)] /
                                           std::sqrt(std::max(x.G[static_cast<std::size_t>(i * (n + 1))], MinVariance) * cr);
    for (std::size_t e = 0; e < gfprior.size(); ++e) gfprior[e] = 0.3 * (x.G[e] + x.R[e]) * (e % (n + 1) == 0 ? 1.0 : 0.5);
    const testing::FullDecomposition full = testing::full_decomposition(n, x.G.data(), x.R.data(), gfprior.data(), scale.data());
    ASSERT_TRUE(full.ok) << what;

    size_canonical(ws, n);
    const CanonicalInput in = dense_input(n, x.G, x.R, gfprior, scale, cr);
    const CanonicalDecomposition d = decompose_canonical(ws, in);
    ASSERT_EQ(d.failure, CanonicalFailure::None) << what;
    EXPECT_EQ(d.eigmean, full.eigmean) << what;  // the same reduction, the same trace
    const CanonicalSearch c = search_canonical(ws, in);
    ASSERT_EQ(c.failure, CanonicalFailure::None) << what;
    ASSERT_TRUE(c.chosen) << what;

    const double lscale = std::max(std::fabs(full.lambda.front()), std::fabs(full.lambda.back()));
    for (int i = 0; i < n; ++i)
      ASSERT_NEAR(ws.lambda[static_cast<std::size_t>(i)], full.lambda[static_cast<std::size_t>(i)], 1e-12 * lscale)
          << what << " eigenvalue " << i;
    std::array<double, CanonicalGridSize> expected{};
    double top = 0.0;
    for (int k = 0; k < CanonicalGridSize; ++k) {
      expected[static_cast<std::size_t>(k)] = testing::full_score(full, cr, 0.001 * k);
      top = std::max(top, std::fabs(expected[static_cast<std::size_t>(k)]));
    }
    for (int k = 0; k < CanonicalGridSize; ++k)
      ASSERT_NEAR(ws.rho[static_cast<std::size_t>(k)], expected[static_cast<std::size_t>(k)], 1e-12 * top)
          << what << " k " << k;
    int kbest = 0;
    double best = 0.0;
    ASSERT_TRUE(select_canonical(expected, 0, kbest, best)) << what;
    if (kbest != c.kbest) {
      EXPECT_NEAR(expected[static_cast<std::size_t>(c.kbest)], best, 1e-12 * top) << what;
    }
  }
}

// The search's vectors formed with the eigenvalues in one QL iteration, where the
// decomposition is told its inputs are there, give the search of the two iterations to the
// bit: eigenvalues, scores, the chosen factor, its continuous optimum and the index
// weights. Told they are not, the search forms them itself; up to 30 traits it is never
// asked.
TEST(CanonicalSearch, VectorsFormedWithTheEigenvaluesGiveTheSameSearch) {
  Uniform u(4711);
  const auto same = [](const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
  };
  for (const int n : {20, 31, 100, 300}) {
    const RandomInput x = random_input(u, n);
    const std::string what = "nt " + std::to_string(n);
    const double cr = 1.0 / x.coefficient;
    std::vector<double> scale(static_cast<std::size_t>(n)), gfprior(x.G.size());
    for (int i = 0; i < n; ++i) scale[static_cast<std::size_t>(i)] = 0.5 + 0.01 * i;
    for (std::size_t e = 0; e < gfprior.size(); ++e) gfprior[e] = 0.3 * (x.G[e] + x.R[e]) * (e % (n + 1) == 0 ? 1.0 : 0.5);
    const CanonicalInput in = dense_input(n, x.G, x.R, gfprior, scale, cr);
    struct Outcome {
      std::vector<double> lambda, rho, weights;
      CanonicalSearch search;
      bool formed = false;
    };
    const auto run = [&](const std::function<bool()>* ready) {
      CanonicalWorkspace ws;
      size_canonical(ws, n);
      CanonicalInput with = in;
      with.search_inputs_ready = ready;
      Outcome o;
      EXPECT_EQ(decompose_canonical(ws, with).failure, CanonicalFailure::None) << what;
      o.formed = ws.vectors_formed;
      o.search = search_canonical(ws, with);
      o.lambda = ws.lambda;
      o.rho.assign(ws.rho.begin(), ws.rho.end());
      o.weights.resize(static_cast<std::size_t>(n));
      canonical_index_weights(ws, o.search.f_opt, o.weights.data());
      return o;
    };
    int asked = 0;
    const std::function<bool()> ready = [&asked] { return ++asked > 0; };
    const std::function<bool()> not_ready = [] { return false; };
    const Outcome twice = run(nullptr), once = run(&ready), declined = run(&not_ready);
    EXPECT_EQ(asked, n > 30 ? 1 : 0) << what;
    EXPECT_EQ(once.formed, n > 30) << what;
    EXPECT_FALSE(declined.formed) << what;
    for (const Outcome* o : {&once, &declined}) {
      EXPECT_TRUE(same(o->lambda, twice.lambda)) << what;
      EXPECT_TRUE(same(o->rho, twice.rho)) << what;
      EXPECT_TRUE(same(o->weights, twice.weights)) << what;
      EXPECT_EQ(o->search.kbest, twice.search.kbest) << what;
      EXPECT_EQ(std::memcmp(&o->search.f_opt, &twice.search.f_opt, sizeof(double)), 0) << what;
      EXPECT_EQ(std::memcmp(&o->search.var_h, &twice.search.var_h, sizeof(double)), 0) << what;
    }
  }
}

// A tridiagonal form that is diagonal already (G and R diagonal, beyond 30 traits): the
// QL iteration has nothing to do, and the eigenvalues are the ratios g_i / r_i in order,
// repeated ones included, to the bit (r_i powers of four: every division is exact).
TEST(CanonicalSearch, DiagonalMatricesBeyondThirtyTraitsGiveTheirRatios) {
  const int n = 40;
  std::vector<double> g(static_cast<std::size_t>(n * n), 0.0), r = g;
  std::vector<double> ratios;
  for (int i = 0; i < n; ++i) {
    const double gi = 0.5 + (i * 7 % 13) * 0.25, ri = std::ldexp(1.0, 2 * (i % 3));  // many ties among the ratios
    g[static_cast<std::size_t>(i * (n + 1))] = gi;
    r[static_cast<std::size_t>(i * (n + 1))] = ri;
    ratios.push_back(gi / ri);
  }
  std::sort(ratios.begin(), ratios.end());
  CanonicalWorkspace ws;
  size_canonical(ws, n);
  CanonicalInput in;
  in.n = n;
  in.ld = n;
  in.G = g.data();
  in.R = r.data();
  const CanonicalDecomposition d = decompose_canonical(ws, in);
  ASSERT_EQ(d.failure, CanonicalFailure::None);
  for (int i = 0; i < n; ++i) EXPECT_EQ(ws.lambda[static_cast<std::size_t>(i)], ratios[static_cast<std::size_t>(i)]) << i;
}

// Small inputs in the canonical basis already (R = I): the eigenvalues of R^-1 G are
// G's diagonal, so every figure below is exact.
struct DiagonalCase {
  const char* what;
  std::vector<double> g;  // diagonal of G
  std::vector<double> r;  // diagonal of R
  CanonicalFailure decomposition;
  double residual_min_eigenvalue;  // with ResidualNotPositiveDefinite
  CanonicalFailure search;
  int singular_k;
  bool p_not_positive_definite;
  double f_pd;
  int kpd;
};

CanonicalInput diagonal_input(const DiagonalCase& c, std::vector<double>& g, std::vector<double>& r,
                              std::vector<double>& prior, std::vector<double>& scale) {
  const int n = static_cast<int>(c.g.size());
  g.assign(static_cast<std::size_t>(n * n), 0.0);
  r = prior = g;
  scale.assign(static_cast<std::size_t>(n), 1.0);
  for (int i = 0; i < n; ++i) {
    g[static_cast<std::size_t>(i * (n + 1))] = c.g[static_cast<std::size_t>(i)];
    r[static_cast<std::size_t>(i * (n + 1))] = c.r[static_cast<std::size_t>(i)];
    prior[static_cast<std::size_t>(i * (n + 1))] = 0.3;
  }
  return dense_input(n, g, r, prior, scale, 1.0);
}

TEST(CanonicalSearch, FailuresAndTheSmallestPositiveDefiniteFactor) {
  using F = CanonicalFailure;
  const double nan = std::nan("");
  const DiagonalCase cases[] = {
      {"positive definite G", {1, 3}, {1, 1}, F::None, 0, F::None, -1, false, 0.0, 0},
      {"one trait", {2}, {1}, F::None, 0, F::None, -1, false, 0.0, 0},
      {"lambda_1 = 0: positive from 0.001", {0, 2}, {1, 1}, F::None, 0, F::None, -1, false, 0.0, 1},
      {"lambda = -0.5, 2.5: positive above f = 1/3", {-0.5, 2.5}, {1, 1}, F::None, 0, F::None, -1, false, 1.0 / 3, 334},
      {"mean eigenvalue not positive: no factor", {-2, 1}, {1, 1}, F::None, 0, F::None, -1, true, nan, -1},
      // lambda = -3, 5, eigmean 1: 1 + d_1 = 4 f - 2 is zero at the grid factor 0.500.
      {"P_f singular at 0.500", {-3, 5}, {1, 1}, F::None, 0, F::SingularAdjusted, 500, true, 0.75, 751},
      // lambda = -1.3, 3.3: 1 + d_1 = 2.3 f - 0.3 changes sign between grid factors.
      {"P indefinite, no grid factor singular", {-1.3, 3.3}, {1, 1}, F::None, 0, F::None, -1, true, 1.3 / 2.3, 566},
      // lambda_1 = -1: G + R itself is singular, though not indefinite.
      {"P singular at factor 0", {-1, 0.5, 3}, {1, 1, 1}, F::None, 0, F::SingularAdjusted, 0, false, 6.0 / 11, 546},
      {"R not positive definite", {1, 1, 1}, {1, -2, 3}, F::ResidualNotPositiveDefinite, -2, F::None, -1, false, 0, -1},
      {"R singular", {1, 1}, {0, 1}, F::ResidualNotPositiveDefinite, 0, F::None, -1, false, 0, -1},
      {"R not finite", {1, 1}, {nan, 1}, F::ResidualNotPositiveDefinite, nan, F::None, -1, false, 0, -1},
      {"G not finite", {1, HUGE_VAL}, {1, 1}, F::NotFinite, 0, F::None, -1, false, 0, -1},
  };
  for (const DiagonalCase& c : cases) {
    std::vector<double> g, r, prior, scale;
    const CanonicalInput in = diagonal_input(c, g, r, prior, scale);
    CanonicalWorkspace ws;
    size_canonical(ws, in.n);
    const CanonicalDecomposition d = decompose_canonical(ws, in);
    ASSERT_EQ(d.failure, c.decomposition) << c.what;
    if (d.failure == F::ResidualNotPositiveDefinite) {
      const double got = d.residual_min_eigenvalue, want = c.residual_min_eigenvalue;
      EXPECT_TRUE(std::isnan(want) ? std::isnan(got) : got == want) << c.what << ": " << got;
    }
    if (d.failure != F::None) continue;
    EXPECT_EQ(d.p_not_positive_definite, c.p_not_positive_definite) << c.what;
    EXPECT_TRUE(std::isnan(c.f_pd) ? std::isnan(d.f_pd) : std::fabs(d.f_pd - c.f_pd) <= 1e-15)
        << c.what << ": " << d.f_pd;
    EXPECT_EQ(d.kpd, c.kpd) << c.what;
    const CanonicalSearch s = search_canonical(ws, in);
    EXPECT_EQ(s.failure, c.search) << c.what;
    EXPECT_EQ(s.singular_k, c.singular_k) << c.what;
    if (s.failure == F::SingularAdjusted) {
      EXPECT_EQ(s.singular_factor, 0.001 * c.singular_k) << c.what;
      EXPECT_FALSE(s.chosen) << c.what;
    }
  }
}

// Where the grid search ends the run on a singular adjusted phenotypic matrix, the
// canonical search names the same factor.
TEST(CanonicalSearch, NamesTheSingularFactorTheGridSearchMeets) {
  // G = U diag(-3, 5) U' with U the rotation by (0.6, 0.8), R = I: eigmean 1, and P_f has
  // the eigenvalue 4 f - 2, zero at 0.500.
  RunState s = make_state({{2.12}, {-3.84, -0.12}}, {{1}, {0, 1}}, {{0.3}, {0.1, 0.3}}, 1.0);
  prepare_covariances(s);
  const auto end = run_end_of([&] { optimize_bending(s); });
  ASSERT_TRUE(end);
  EXPECT_EQ(end->status, ExitStatus::SingularMatrix);
  EXPECT_NE(end->diagnostic.find("factor 0.500"), std::string::npos) << end->diagnostic;

  CanonicalWorkspace ws;
  size_canonical(ws, 2);
  const CanonicalInput in = input_of(s);
  const CanonicalDecomposition d = decompose_canonical(ws, in);
  ASSERT_EQ(d.failure, CanonicalFailure::None);
  EXPECT_TRUE(d.p_not_positive_definite);
  const CanonicalSearch c = search_canonical(ws, in);
  EXPECT_EQ(c.failure, CanonicalFailure::SingularAdjusted);
  EXPECT_EQ(c.singular_k, 500);
  EXPECT_FALSE(c.chosen);
}

// The grid search's choice: the first strictly best score above -999, NaN never chosen;
// from = kpd leaves out the factors below it.
TEST(CanonicalSearch, SelectsTheFirstStrictlyBestScore) {
  const double nan = std::nan("");
  struct Case {
    const char* what;
    std::vector<std::pair<int, double>> scores;  // k, score; every other score NaN
    int from;
    bool chosen;
    int kbest;
  };
  const Case cases[] = {
      {"equal scores go to the smaller factor", {{3, 0.5}, {7, 0.5}, {9, 0.4}}, 0, true, 3},
      {"a NaN between is skipped", {{0, 0.2}, {1, nan}, {2, 0.3}}, 0, true, 2},
      {"all NaN: none", {}, 0, false, -1},
      {"-999 itself is never chosen", {{5, -999.0}}, 0, false, -1},
      {"just above -999 is", {{5, -998.5}}, 0, true, 5},
      {"from leaves out the best below it", {{3, 0.9}, {600, 0.5}, {800, 0.6}}, 500, true, 800},
      {"the last factor", {{999, 0.5}, {1000, 0.6}}, 0, true, 1000},
  };
  for (const Case& c : cases) {
    std::array<double, CanonicalGridSize> rho;
    rho.fill(nan);
    for (const auto& [k, r] : c.scores) rho[static_cast<std::size_t>(k)] = r;
    int kbest = -1;
    double rho_best = 0.0;
    EXPECT_EQ(select_canonical(rho, c.from, kbest, rho_best), c.chosen) << c.what;
    EXPECT_EQ(kbest, c.kbest) << c.what;
    if (c.chosen) {
      EXPECT_EQ(rho_best, rho[static_cast<std::size_t>(c.kbest)]) << c.what;
    }
  }
}

TEST(CanonicalSearch, RefusesAWorkspaceOutsideItsRange) {
  CanonicalWorkspace ws;
  EXPECT_THROW(size_canonical(ws, 0), std::invalid_argument);
  EXPECT_THROW(size_canonical(ws, CanonicalMaxTraits + 1), std::length_error);
  size_canonical(ws, 3);
  CanonicalInput in;
  in.n = 4;  // not what the workspace was sized for
  in.ld = 4;
  const double m[16] = {};
  in.G = in.R = m;
  EXPECT_THROW(decompose_canonical(ws, in), std::invalid_argument);
  // A refused size leaves the workspace as it was.
  EXPECT_THROW(size_canonical(ws, 0), std::invalid_argument);
  in.n = in.ld = 3;
  EXPECT_THROW(size_canonical(ws, CanonicalMaxTraits + 1), std::length_error);
  EXPECT_NO_THROW(decompose_canonical(ws, in));
}

// The continuous optimum lies in [0, 1], is at least the grid's best, and is where a
// fine sampling of the score finds its largest value.
TEST(CanonicalSearch, ContinuousOptimumIsTheBestOfAFineSampling) {
  struct Case {
    const char* what;
    Rows g, r, prior;
  };
  const Case cases[] = {
      {"three traits, best grid factor 0.406",
       {{20}, {18, 25}, {-2, 5, 10}},
       {{80}, {10, 75}, {5, 8, 90}},
       {{0.2}, {0.3, 0.25}, {0.1, 0.2, 0.1}}},
      {"two traits, still rising at 1.000", {{10}, {9, 12}}, {{40}, {0, 50}}, {{0.2}, {-0.5, 0.2}}},
      {"prior of the input itself, best at 0.000",
       {{20}, {18, 25}, {-2, 5, 10}},
       {{80}, {10, 75}, {5, 8, 90}},
       {{0.2}, {0.805, 0.25}, {-0.1414, 0.3162, 0.1}}},
  };
  for (const Case& k : cases) {
    RunState s = make_state(k.g, k.r, k.prior, 1.0);
    prepare_covariances(s);
    optimize_bending(s);
    CanonicalWorkspace ws;
    size_canonical(ws, s.nt);
    const CanonicalInput in = input_of(s);
    ASSERT_EQ(decompose_canonical(ws, in).failure, CanonicalFailure::None) << k.what;
    const CanonicalSearch c = search_canonical(ws, in);
    ASSERT_TRUE(c.chosen) << k.what;
    EXPECT_EQ(c.kbest, s.kbest) << k.what;
    EXPECT_GE(c.f_opt, 0.0) << k.what;
    EXPECT_LE(c.f_opt, 1.0) << k.what;
    EXPECT_GE(c.rho_opt, c.rho_best) << k.what;
    EXPECT_EQ(canonical_score(ws, c.f_opt).score, c.rho_opt) << k.what;
    double fine_best = -1.0, fine_f = 0.0;
    for (int i = 0; i <= 100000; ++i) {
      const double f = i / 100000.0;
      const double r = canonical_score(ws, f).score;
      if (r > fine_best) {
        fine_best = r;
        fine_f = f;
      }
    }
    EXPECT_GE(c.rho_opt, fine_best - 1e-15) << k.what;
    EXPECT_NEAR(c.f_opt, fine_f, 2e-5) << k.what;
  }
}


// The prior-fit check's eigenvalue problem beyond 30 traits: of P - GF with a negative
// eigenvalue, the smallest and the largest absolute eigenvalue and the smallest one's
// vector, against every eigenvalue and vector of the dense matrix; a positive definite
// difference is settled by its factor alone. Random differences, one whose smallest
// eigenvalue is twice over, and one whose smallest lies just below zero.
// A difference P - G = Q diag(values) Q' with a random orthogonal Q (QR of a random
// matrix), G random; its eigenvalues and vectors by a dense dsyevd.
struct Difference {
  int n = 0;
  std::vector<double> q, values, p, g, a, dense, lambda;
  double norm = 0.0;  // the largest absolute eigenvalue
  double at(const std::vector<double>& m, int i, int j) const {
    return m[static_cast<std::size_t>(i) + static_cast<std::size_t>(n) * static_cast<std::size_t>(j)];
  }
};

// shape: 0 random, 1 a double smallest eigenvalue, 2 the smallest just below 0,
// 3 positive definite, 4 the two smallest close together and far below the rest, 5 the
// smallest one's vector with two largest components of the same size.
Difference make_difference(Uniform& u, int n, int shape) {
  Difference d;
  d.n = n;
  const std::size_t nn = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
  std::vector<double> tau(static_cast<std::size_t>(n));
  d.q.resize(nn);
  d.values.resize(static_cast<std::size_t>(n));
  for (double& x : d.q) x = u();
  if (shape == 5) {
    // The first column, whose direction the factorization keeps, is that vector.
    for (int i = 0; i < n; ++i) d.q[static_cast<std::size_t>(i)] *= 0.1;
    d.q[5] = 1.0;
    d.q[9] = -1.0;
  }
  EXPECT_EQ(LAPACKE_dgeqrf(LAPACK_COL_MAJOR, n, n, d.q.data(), n, tau.data()), 0);
  EXPECT_EQ(LAPACKE_dorgqr(LAPACK_COL_MAJOR, n, n, n, d.q.data(), n, tau.data()), 0);
  for (int k = 0; k < n; ++k) d.values[static_cast<std::size_t>(k)] = 0.5 + 2.0 * (u() + 1.0);
  if (shape == 0) d.values[3] = -0.75, d.values[7] = -0.2;
  if (shape == 1) d.values[1] = d.values[5] = -1.5;
  if (shape == 2) d.values[9] = -1e-10;
  if (shape == 4) d.values[3] = -0.75, d.values[7] = -0.74;
  if (shape == 5) d.values[0] = -0.75;
  d.p.assign(nn, 0.0);
  d.g.assign(nn, 0.0);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) {
      double a = 0.0;
      for (int k = 0; k < n; ++k) a += d.at(d.q, i, k) * d.values[static_cast<std::size_t>(k)] * d.at(d.q, j, k);
      d.g[static_cast<std::size_t>(i + n * j)] = 0.25 * u() * u();
      d.p[static_cast<std::size_t>(i + n * j)] = a;
    }
  // p - g is A: g is added to p, its lower triangle mirrored.
  for (int j = 0; j < n; ++j)
    for (int i = j; i < n; ++i) {
      const std::size_t lower = static_cast<std::size_t>(i + n * j);
      d.g[static_cast<std::size_t>(j + n * i)] = d.g[lower];
      d.p[lower] += d.g[lower];
      d.p[static_cast<std::size_t>(j + n * i)] = d.p[lower];
    }
  d.a.resize(nn);
  d.lambda.resize(static_cast<std::size_t>(n));
  for (std::size_t k = 0; k < nn; ++k) d.a[k] = d.p[k] - d.g[k];
  d.dense = d.a;
  EXPECT_EQ(LAPACKE_dsyevd(LAPACK_COL_MAJOR, 'V', 'L', n, d.dense.data(), n, d.lambda.data()), 0);
  d.norm = std::max(std::fabs(d.lambda.front()), std::fabs(d.lambda.back()));
  return d;
}

// The smallest eigenvalue and its unit vector as the dense decomposition has them; the
// vector along the dense one where that is the only one.
void expect_smallest_of(const Difference& d, const SmallestEigenvalue& e, bool single) {
  const int n = d.n;
  EXPECT_NEAR(e.smallest, d.lambda.front(), 1e-13 * d.norm);
  ASSERT_EQ(e.vector.size(), static_cast<std::size_t>(n));
  double length = 0.0, residual = 0.0, along = 0.0;
  for (int i = 0; i < n; ++i) {
    double av = 0.0;
    for (int k = 0; k < n; ++k) av += d.at(d.a, i, k) * e.vector[static_cast<std::size_t>(k)];
    residual = std::max(residual, std::fabs(av - e.smallest * e.vector[static_cast<std::size_t>(i)]));
    length += e.vector[static_cast<std::size_t>(i)] * e.vector[static_cast<std::size_t>(i)];
    along += e.vector[static_cast<std::size_t>(i)] * d.dense[static_cast<std::size_t>(i)];
  }
  EXPECT_NEAR(length, 1.0, 1e-12);
  EXPECT_LT(residual, 1e-10 * d.norm);
  if (single) {
    EXPECT_NEAR(std::fabs(along), 1.0, 1e-10);
  }
}

TEST(PriorFitEigenvalue, TheExtremeEigenvaluesAndTheSmallestOnesVector) {
  Uniform u(77);
  struct Case {
    const char* what;
    int n;
    int shape;
  } cases[] = {{"random", 31, 0},      {"random", 64, 0},      {"random", 300, 0},
               {"double", 40, 1},      {"near zero", 120, 2},  {"positive definite", 90, 3},
               // From 400 traits by the Lanczos route where it settles, else as above.
               {"random", 420, 0},     {"double", 410, 1},     {"near zero", 400, 2},
               {"positive definite", 400, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(c.n));
    const Difference d = make_difference(u, c.n, c.shape);
    const SmallestEigenvalue e = smallest_eigenvalue_of_difference(d.p.data(), d.g.data(), c.n, c.n);
    if (c.shape == 3) {
      EXPECT_TRUE(e.positive_definite);
      EXPECT_FALSE(e.formed);
      continue;
    }
    ASSERT_TRUE(e.formed);
    // The largest absolute eigenvalue: at most it, and within rounding where the
    // tridiagonal form gives it.
    EXPECT_LE(e.largest, d.norm * (1 + 1e-13));
    if (c.n < 400) {
      EXPECT_NEAR(e.largest, d.norm, 1e-13 * d.norm);
    }
    EXPECT_GE(e.largest, std::fabs(e.smallest));
    if (c.shape == 2) {
      EXPECT_LT(e.smallest, 0.0);
    }
    // A single smallest eigenvalue has one vector (up to its sign).
    expect_smallest_of(d, e, c.shape != 1);
  }
}

// The Lanczos route settles only what it can show: an eigenvalue it found, below zero
// beyond rounding, with nothing lower and the named components apart (two of the same
// size are left to the tridiagonal form, which orders them by trait). Of a double
// smallest eigenvalue it gives one vector of its space, as the tridiagonal form does. A
// start vector blind to the smallest eigenvalue finds the next one, which the factor just
// below that one refuses.
TEST(PriorFitEigenvalue, TheLanczosRouteSettlesOnlyWhatItCanShow) {
  Uniform u(78);
  struct Case {
    const char* what;
    int shape;
    bool blind_start;
    bool settles;
  } cases[] = {{"random", 0, false, true},
               {"double smallest", 1, false, true},
               {"smallest just below zero", 2, false, false},
               {"positive definite", 3, false, false},
               {"start blind to the smallest", 4, true, false},
               {"two largest components of one size", 5, false, false}};
  const int n = 400;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Difference d = make_difference(u, n, c.shape);
    std::vector<double> start;
    if (c.blind_start) {
      // Every eigenvector but the smallest one's (values[3]) in equal parts.
      start.assign(static_cast<std::size_t>(n), 0.0);
      for (int k = 0; k < n; ++k)
        if (k != 3)
          for (int i = 0; i < n; ++i) start[static_cast<std::size_t>(i)] += d.at(d.q, i, k);
    }
    std::vector<double> a = d.a;
    const SmallestEigenvalue e = smallest_eigenvalue_by_lanczos(a.data(), n, start.empty() ? nullptr : start.data());
    EXPECT_FALSE(e.positive_definite);
    EXPECT_EQ(e.formed, c.settles);
    if (!e.formed) continue;
    EXPECT_LE(e.largest, d.norm * (1 + 1e-13));
    expect_smallest_of(d, e, c.shape != 1);
  }
}

}  // namespace
}  // namespace vcshrink
