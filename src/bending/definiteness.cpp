// Compiled with Eigen's own vectorization switched off (see CMakeLists.txt): the
// eigenvalues are then formed by the same scalar operations in every build, and the
// figures the warning prints are the same bytes from every compiler and flag set.
#include "bending/definiteness.h"

#include "bending/canonical_basis.h"

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <Eigen/Eigenvalues>
#include <cmath>
#include <cstdio>
#include <string>

namespace vcshrink {
namespace {

// At most 30 x 30, held inside the object: nothing is allocated.
using Block = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::ColMajor, MaxTraits, MaxTraits>;

Block leading_block(const TraitMatrix& m, int nt) {
  Block b(nt, nt);
  for (int j = 1; j <= nt; ++j)
    for (int i = 1; i <= nt; ++i) b(i - 1, j - 1) = m(i, j);
  return b;
}

bool finite_block(const TraitMatrix& m, int nt) {
  for (int j = 1; j <= nt; ++j)
    for (int i = 1; i <= nt; ++i)
      if (!std::isfinite(m(i, j))) return false;
  return true;
}

// Three significant digits, as every figure of a warning is printed.
std::string figure(double x) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3g", x);
  return buf;
}

}  // namespace

void check_residual_definiteness(RunState& s, Warnings& warnings) {
  const int nt = s.nt;
  s.r_positive_definite = false;
  if (!exact_order(nt)) {
    // Beyond the exact order everything rests on R's Cholesky factor: a run without one
    // ends in forming the canonical basis.
    canonical_basis(s);
    s.r_positive_definite = true;
    return;
  }
  if (nt >= 1 && finite_block(s.R, nt)) {
    // The factor exists only for a positive definite matrix (every pivot above zero).
    const Eigen::LLT<Block> cholesky(leading_block(s.R, nt));
    s.r_positive_definite = cholesky.info() == Eigen::Success;
  }
  // With positive definite results only the run ends on it instead, with its own diagnostic.
  if (!s.r_positive_definite && !s.pd_only) {
    warnings.warn({}, "the residual matrix R is not positive definite; whether the bent genetic matrix is "
                      "positive definite is not checked");
  }
}

bool find_eigenvalues(RunState& s) {
  const int nt = s.nt;
  s.eig_formed = false;
  if (exact_order(nt)) {
    if (!s.r_positive_definite || !finite_block(s.G, nt)) return false;
    Eigen::GeneralizedSelfAdjointEigenSolver<Block> solver(nt);
    solver.compute(leading_block(s.G, nt), leading_block(s.R, nt), Eigen::EigenvaluesOnly | Eigen::Ax_lBx);
    if (solver.info() != Eigen::Success) return false;
    for (int i = 1; i <= nt; ++i) s.EIG(i) = solver.eigenvalues()(i - 1);
  } else {
    // The eigenvalues of the canonical basis, ascending (a run whose R is not positive
    // definite has ended in forming it).
    const CanonicalBasis& b = canonical_basis(s);
    s.r_positive_definite = true;
    if (b.found.failure != CanonicalFailure::None) return false;
    for (int i = 1; i <= nt; ++i) s.EIG(i) = b.ws.lambda[static_cast<std::size_t>(i - 1)];
  }
  s.kpd = -1;
  for (int k = 0; k < GridSize; ++k) {
    if (bent_positive_definite(s, 0.001 * k)) {
      s.kpd = k;
      break;
    }
  }
  s.eig_formed = true;
  return true;
}

void check_bent_definiteness(RunState& s, Warnings& warnings) {
  const int nt = s.nt;
  const bool formed = find_eigenvalues(s);
  // The last step of the bending: beyond the exact order the report needs nothing more
  // of the decomposition than the eigenvalues just copied.
  if (!exact_order(nt)) release_decomposition(s);
  if (!formed) return;

  // The unbent phenotypic matrix: R^-1 (G + R) has the eigenvalues 1 + lambda.
  if (s.EIG(1) < -1.0) {
    warnings.warn({}, "the phenotypic matrix G + R is not positive definite: the smallest eigenvalue of R^-1 G is " +
                          figure(s.EIG(1)) + ", below -1" +
                          (s.proc == 2 ? std::string() : std::string("; the search scores every factor with it")));
  }

  const double f = s.proc == 2 ? s.bf : s.bf_used;
  for (int i = 1; i <= nt; ++i) s.EIGADJ(i) = bent_eigenvalue(s.EIG(i), f, s.eigmean);
  // For f <= 1 bending keeps the order of the eigenvalues, so the smallest decides.
  s.gadj_positive_definite = s.EIGADJ(1) > 0.0;
  if (s.gadj_positive_definite) return;

  std::string text = "the bent genetic matrix is not positive definite: the smallest eigenvalue of R^-1 G is " +
                     figure(s.EIG(1)) + " before bending and " + figure(s.EIGADJ(1)) + " after; ";
  if (s.kpd >= 0) {
    char factor[16];
    std::snprintf(factor, sizeof factor, "%d.%03d", s.kpd / 1000, s.kpd % 1000);
    text += std::string("every eigenvalue is positive from bending factor ") + factor;
  } else {
    text += "no bending factor can make it positive definite, as the mean eigenvalue " + figure(s.eigmean) +
            " is not positive";
  }
  warnings.warn({}, text);
}

}  // namespace vcshrink
