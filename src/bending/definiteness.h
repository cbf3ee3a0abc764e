// Positive definiteness of the residual matrix and of the bent genetic matrix, from
// the eigenvalues of R^-1 G (the roots of det(G - lambda R) = 0); warns where bending
// has not given what users bend a matrix for. Fills r_positive_definite, eig_formed,
// EIG, EIGADJ, gadj_positive_definite and kpd of the run record.
#pragma once

#include <functional>

#include <memory>

#include "bending/canonical.h"
#include "run/run_state.h"
#include "run/warnings.h"

namespace vcshrink {

// r_positive_definite := whether R (the leading nt x nt block) is positive definite, by
// its Cholesky factor; warns when it is not (unless pd_only: the run then ends on it).
// Reads nt and R only, so it can run before R is inverted.
void check_residual_definiteness(RunState& s, Warnings& warnings,
                                 const std::function<bool()>* search_inputs_ready = nullptr);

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

// Whether every element of m's leading nt x nt block is finite.
bool finite_block(const TraitMatrix& m, int nt);

// check_prior_fit beyond 30 traits with its eigenvalue problem, that of P - GFPRIOR,
// solved already (by BendingAhead, beside the decomposition).
void check_prior_fit_solved(const RunState& s, Warnings& warnings, const SmallestEigenvalue& solved);

}  // namespace vcshrink
