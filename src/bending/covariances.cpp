#include <cmath>
#include <cstdio>
#include <string>

#include "bending/bending.h"
#include "bending/canonical_basis.h"
#include "matrix/matrix_ops.h"
#include "run/end_run.h"

namespace vcshrink {
namespace {

// Mean eigenvalue of R^-1 G as the trace of RINV G over nt; R itself stays as read.
void mean_eigenvalue_exact(RunState& s) {
  const int nt = s.nt;
  for (int j = 1; j <= nt; ++j)
    for (int i = 1; i <= nt; ++i) s.RINV(i, j) = s.R(i, j);
  if (const MinvResult inverse = minv(s.RINV, nt); !inverse.inverted()) {
    end_singular_matrix(singular_diagnostic("the residual matrix R", inverse.failed_pivot));
  }
  mpro(s.RINV, s.G, s.RINVG, nt, nt, nt);
  double trace = 0.0;
  for (int k = 1; k <= nt; ++k) trace = trace + s.RINVG(k, k);
  s.eigmean = trace / static_cast<double>(nt);
}

}  // namespace

int weight_shift(const TraitVector& w, int nt) {
  double largest = 0.0;
  for (int i = 1; i <= nt; ++i) {
    const double a = std::fabs(w(i));
    if (a > largest) largest = a;  // a NaN is passed over
  }
  if (largest == 0.0 || !std::isfinite(largest)) return 0;
  const int e = std::ilogb(largest);
  return e < -WeightExponentLimit || e > WeightExponentLimit ? -e : 0;
}

std::string singular_diagnostic(std::string_view matrix, int failed_pivot) {
  char limit[32];
  std::snprintf(limit, sizeof limit, "%.0e", PivotLimit);
  return std::string(matrix) + " cannot be inverted: the pivot at trait " + std::to_string(failed_pivot) +
         " is below " + limit;
}

void prepare_covariances(RunState& s) {
  form_covariances(s);
  mean_eigenvalue(s);
}

void form_covariances(RunState& s) {
  const int nt = s.nt;

  // Aggregate-genotype weights: the trait weight over the full additive genetic
  // standard deviation, the variance first raised to the floor (a NaN stays). The
  // weights enter every score squared, above and below the line, so the choice does not
  // depend on their scale; far from 1 their squares would overflow or vanish, and there
  // they are first brought to 1..2 by a power of two, which changes no digit.
  const int shift = weight_shift(s.W, nt);
  for (int i = 1; i <= nt; ++i) {
    double v = s.G(i, i);
    if (v < MinVariance) v = MinVariance;
    const double w = shift == 0 ? s.W(i) : std::ldexp(s.W(i), shift);
    s.SCALE(i) = w / std::sqrt(v * s.cr);
  }

  // Phenotypic matrix from the two components as read; full genetic matrix on cr.
  for (int j = 1; j <= nt; ++j)
    for (int i = 1; i <= nt; ++i) {
      s.P(i, j) = s.G(i, j) + s.R(i, j);
      s.GF(i, j) = s.cr * s.G(i, j);
    }
}

void mean_eigenvalue(RunState& s) {
  if (exact_order(s)) {
    mean_eigenvalue_exact(s);
    return;
  }
  // Beyond the exact order the mean is the trace of L^-1 G L^-T over nt, with R = L L'
  // (the Cholesky factor the canonical basis needs; a run whose R has none ends there).
  const CanonicalBasis& b = canonical_basis(s);
  if (b.found.failure == CanonicalFailure::NoEigenvalues) {
    end_run(ExitStatus::NoFactor,
            "the eigenvalues of R^-1 G could not be formed: the symmetric eigensolver did not converge");
  }
  s.eigmean = b.found.eigmean;
}

}  // namespace vcshrink
