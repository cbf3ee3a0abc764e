// Compiled with Eigen's own vectorization switched off (see CMakeLists.txt): the
// eigenvalues are then formed by the same scalar operations in every build, and the
// figures the warning prints are the same bytes from every compiler and flag set.
#include "bending/definiteness.h"

#include "bending/canonical_basis.h"
#include "run/end_run.h"
#include "run/interrupt.h"

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <Eigen/Eigenvalues>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <type_traits>

namespace vcshrink {

bool finite_block(const TraitMatrix& m, int nt) {
  for (int j = 1; j <= nt; ++j)
    for (int i = 1; i <= nt; ++i)
      if (!std::isfinite(m(i, j))) return false;
  return true;
}

namespace {

// At most 30 x 30, held inside the object: nothing is allocated.
using Block = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::ColMajor, MaxTraits, MaxTraits>;

Block leading_block(const TraitMatrix& m, int nt) {
  Block b(nt, nt);
  for (int j = 1; j <= nt; ++j)
    for (int i = 1; i <= nt; ++i) b(i - 1, j - 1) = m(i, j);
  return b;
}

// Three significant digits, as every figure of a warning is printed.
std::string figure(double x) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3g", x);
  return buf;
}

}  // namespace

void check_residual_definiteness(RunState& s, Warnings& warnings, const std::function<bool()>* search_inputs_ready) {
  const int nt = s.nt;
  s.r_positive_definite = false;
  if (!exact_order(s)) {
    // Beyond the exact order everything rests on R's Cholesky factor: a run without one
    // ends in forming the canonical basis.
    canonical_basis(s, search_inputs_ready);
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
    warnings.warn(Warning::ResidualNotPositiveDefinite,
                  "the residual matrix R is not positive definite; whether the bent genetic matrix is "
                  "positive definite is not checked");
  }
}

bool find_eigenvalues(RunState& s) {
  const int nt = s.nt;
  s.eig_formed = false;
  if (exact_order(s)) {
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

void warn_phenotypic_definiteness(const RunState& s, Warnings& warnings) {
  // The unbent phenotypic matrix: R^-1 (G + R) has the eigenvalues 1 + lambda.
  if (!s.eig_formed || !(s.EIG(1) < -1.0)) return;
  warnings.warn(Warning::PhenotypicNotPositiveDefinite,
                "the phenotypic matrix G + R is not positive definite: the smallest eigenvalue of R^-1 G is " +
                    figure(s.EIG(1)) + ", below -1" +
                    (s.proc == 2 ? std::string() : std::string("; the search scores every factor with it")));
}

void check_bent_definiteness(RunState& s, Warnings& warnings) {
  const int nt = s.nt;
  const bool formed = find_eigenvalues(s);
  // The last step of the bending: beyond the exact order the report needs nothing more
  // of the decomposition than the eigenvalues just copied.
  if (!exact_order(s)) release_decomposition(s);
  if (!formed) return;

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
  warnings.warn(Warning::BentNotPositiveDefinite, text);
}

namespace {

// The warning of the prior-fit check, from the smallest eigenvalue of P - GFPRIOR, the
// largest absolute one, and weight(i), the size of trait i's component of the smallest
// one's eigenvector (where it exceeds).
template <typename Weight>
void warn_prior_fit(const RunState& s, Warnings& warnings, bool exceeds, double smallest, const Weight& weight) {
  const int nt = s.nt;
  const double best = s.rho_best_unrestricted;
  std::string text = "the prior does not fit the data: ";
  if (exceeds) {
    // The traits in the direction where the prior's genetic variance exceeds the
    // phenotypic one, the largest components of its eigenvector first (the lower trait
    // first among equal ones); at most three. Chosen in place: nothing is allocated.
    const int named = std::min(nt, 3);
    std::array<int, 3> order{};
    for (int k = 0; k < named; ++k) {
      int top = -1;
      for (int i = 0; i < nt; ++i) {
        const bool taken = std::find(order.begin(), order.begin() + k, i) != order.begin() + k;
        if (!taken && (top < 0 || weight(i) > weight(top))) top = i;
      }
      order[static_cast<std::size_t>(k)] = top;
    }
    std::string traits;
    for (int k = 0; k < named; ++k) {
      if (k > 0) traits += k + 1 == named ? " and " : ", ";
      traits += std::to_string(order[static_cast<std::size_t>(k)] + 1);
    }
    text +=
        "the prior's full additive genetic matrix exceeds the phenotypic matrix P (smallest eigenvalue of "
        "the difference " +
        figure(smallest) + ", mostly trait" + (named == 1 ? " " : "s ") + traits + ")";
  }
  if (best > 1.0) {
    if (exceeds) text += "; ";
    text += "the best score, " + figure(best) + ", exceeds 1";
  }
  text += "; check the prior heritabilities and genetic correlations";
  warnings.warn(Warning::PriorDoesNotFit, text);
}

// A prior heritability of 1 leaves an eigenvalue of 0, which rounding may push a little
// below: only one beyond rounding counts.
bool exceeds_beyond_rounding(double smallest, double largest) { return smallest < -1e-9 * largest; }

// The prior-fit check up to 30 traits: the fixed-capacity block (the same operations, and
// figures, as ever).
void check_prior_fit_small(const RunState& s, Warnings& warnings) {
  const int nt = s.nt;
  Block margin(nt, nt);
  for (int j = 1; j <= nt; ++j)
    for (int i = 1; i <= nt; ++i) margin(i - 1, j - 1) = s.P(i, j) - s.GFPRIOR(i, j);
  const double best = s.rho_best_unrestricted;
  // A Cholesky factor shows the difference positive definite, its smallest eigenvalue far
  // above the limit below: the fit is decided without the eigenvectors, nine tenths of
  // the check's time.
  if (!(best > 1.0) && Eigen::LLT<Block>(margin).info() == Eigen::Success) return;
  const Eigen::SelfAdjointEigenSolver<Block> solver(margin, Eigen::ComputeEigenvectors);
  if (solver.info() != Eigen::Success) return;
  const double smallest = solver.eigenvalues()(0);
  double largest = 0.0;
  for (int i = 0; i < nt; ++i) largest = std::max(largest, std::abs(solver.eigenvalues()(i)));
  const bool exceeds = exceeds_beyond_rounding(smallest, largest);
  if (!exceeds && !(best > 1.0)) return;
  warn_prior_fit(s, warnings, exceeds, smallest, [&](int i) { return std::abs(solver.eigenvectors()(i, 0)); });
}

// Beyond 30 traits: a Cholesky factor first, and only where there is none the smallest
// eigenvalue and its vector (never a full decomposition). A positive definite difference
// has no eigenvalue below zero beyond rounding, so its factor settles the first half of
// the check whatever the best score.
void check_prior_fit_large(const RunState& s, Warnings& warnings, const SmallestEigenvalue* ahead = nullptr) {
  SmallestEigenvalue e;
  check_interrupt();
  if (ahead != nullptr) {
    e = *ahead;
  } else {
    try {
      e = smallest_eigenvalue_of_difference(s.P.a.data(), s.GFPRIOR.a.data(), s.P.ld, s.nt);
    } catch (const LapackFailure& failure) {
      end_run(ExitStatus::InputOutput, failure.what());
    }
  }
  const double best = s.rho_best_unrestricted;
  if (!e.positive_definite && !e.formed) return;
  const bool exceeds = e.formed && exceeds_beyond_rounding(e.smallest, e.largest);
  if (!exceeds && !(best > 1.0)) return;
  warn_prior_fit(s, warnings, exceeds, e.smallest,
                 [&](int i) { return std::abs(e.vector[static_cast<std::size_t>(i)]); });
}

}  // namespace

void check_prior_fit(const RunState& s, Warnings& warnings) {
  if (s.nt < 1 || !finite_block(s.P, s.nt) || !finite_block(s.GFPRIOR, s.nt)) return;
  if (s.nt <= MaxTraits) {
    check_prior_fit_small(s, warnings);
  } else {
    check_prior_fit_large(s, warnings);
  }
}

void check_prior_fit_solved(const RunState& s, Warnings& warnings, const SmallestEigenvalue& solved) {
  check_prior_fit_large(s, warnings, &solved);
}

}  // namespace vcshrink
