// Positive definiteness of the residual matrix and of the bent genetic matrix, from
// the eigenvalues of R^-1 G (the roots of det(G - lambda R) = 0); warns where bending
// has not given what users bend a matrix for. Fills r_positive_definite, eig_formed,
// EIG, EIGADJ, gadj_positive_definite and kpd of the run record.
#pragma once

#include <exception>
#include <memory>
#include <thread>

#include "bending/canonical.h"
#include "run/run_state.h"
#include "run/warnings.h"

namespace vcshrink {

// r_positive_definite := whether R (the leading nt x nt block) is positive definite, by
// its Cholesky factor; warns when it is not (unless pd_only: the run then ends on it).
// Reads nt and R only, so it can run before R is inverted.
void check_residual_definiteness(RunState& s, Warnings& warnings);

// After the bending factor f is known (bf for the fixed procedure, bf_used for the
// optimized one) and only when r_positive_definite: EIG := the eigenvalues of R^-1 G,
// ascending; EIGADJ(i) := (1 - f) EIG(i) + f eigmean, the eigenvalues of R^-1 GADJ;
// gadj_positive_definite := EIGADJ(1) > 0; kpd := the smallest k in 0..1000 with
// (1 - 0.001 k) EIG(1) + 0.001 k eigmean > 0, or -1 when none (eigmean <= 0). Warns
// when the bent matrix is not positive definite. Without a positive definite R (or
// with a G that is not finite) the fields keep their start values and nothing is said;
// eig_formed tells which.
void check_bent_definiteness(RunState& s, Warnings& warnings);

// EIG (ascending) and kpd: the part of check_bent_definiteness that needs no bending
// factor, also called before any bending when only positive definite results are asked
// for. Returns false, leaving them unset, when R is not positive definite, G is not
// finite or the eigenvalues cannot be formed; eig_formed := the result.
bool find_eigenvalues(RunState& s);

// Once find_eigenvalues has formed EIG: warns when the unbent phenotypic matrix G + R is
// not positive definite (EIG(1) < -1). Said before any bending factor is tried.
void warn_phenotypic_definiteness(const RunState& s, Warnings& warnings);

// After the optimized search (GFPRIOR and rho_best_unrestricted formed): warns when the
// prior does not fit the data, that is when P - GFPRIOR is not positive semidefinite (the
// prior's genetic variances exceed the phenotypic ones in some direction) or the best
// score exceeds 1, which such a prior allows; names the smallest eigenvalue of
// P - GFPRIOR and the traits that weigh most in its eigenvector.
void check_prior_fit(const RunState& s, Warnings& warnings);

// The eigenvalue problem of the prior-fit check beyond 30 traits, begun as soon as P and
// GFPRIOR are formed, on a thread of its own beside the decomposition and the search, where
// that is safe: a console run (no face's interrupt check) of many traits, no limit on its
// address space or data (the library takes a buffer for each thread that calls it), more
// than one processor.
// Otherwise it does nothing and check_prior_fit works as above. P and GFPRIOR must not
// change until check_prior_fit, which takes the result; ending early waits for the thread.
class PriorFitAhead {
 public:
  PriorFitAhead() = default;
  PriorFitAhead(const PriorFitAhead&) = delete;
  PriorFitAhead& operator=(const PriorFitAhead&) = delete;
  ~PriorFitAhead();
  void start(const RunState& s);
  // As check_prior_fit, with the eigenvalue problem begun by start, if it was.
  void check(const RunState& s, Warnings& warnings);

 private:
  std::thread worker_;
  SmallestEigenvalue result_;
  std::exception_ptr failure_;
};

}  // namespace vcshrink
