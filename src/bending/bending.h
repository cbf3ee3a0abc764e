// The bending core on the run state: the covariance quantities both procedures share,
// bending the genetic matrix toward eigmean R by a factor, the fixed procedure, and the
// grid search of the optimized procedure.
#pragma once

#include <string>
#include <string_view>

#include "run/run_state.h"
#include "matrix/trait_matrix.h"

namespace vcshrink {

// Trait weights whose largest |w| lies within 2^-WeightExponentLimit .. 2^(limit + 1)
// score as given; others are scaled by 2^weight_shift first, which brings the largest to
// 1..2. Returns 0 for weights all 0 (or not finite).
inline constexpr int WeightExponentLimit = 32;
int weight_shift(const TraitVector& w, int nt);

// form_covariances, then mean_eigenvalue. Reads nt, G, R, cr, W.
void prepare_covariances(RunState& s);
// SCALE, P = G + R and GF = cr G: what needs only the matrices as read.
void form_covariances(RunState& s);
// eigmean: RINV (minv of R; may end the run), RINVG = RINV G and its trace over nt; beyond
// MaxTraits traits from the canonical basis instead (R without a Cholesky factor ends the run).
void mean_eigenvalue(RunState& s);

// The diagnostic for a matrix that minv could not invert: the matrix, as the user knows
// it, and the trait whose elimination step met a pivot below PivotLimit.
std::string singular_diagnostic(std::string_view matrix, int failed_pivot);

// GADJ := (f eigmean) R + (1 - f) G, then PADJ := GADJ + R and GFADJ := cr GADJ.
void bend_matrices(RunState& s, double f);

// The fixed procedure: bf_used := bf, bend_matrices(bf), then PARADJ and nzero_adj
// from GFADJ and PADJ (derive_parameters).
void run_fixed_procedure(RunState& s);

// GFPRIOR: prior heritabilities times the phenotypic variances on the diagonal, prior
// genetic correlations times the prior genetic standard deviations off it.
void build_prior_covariance(RunState& s);

// Score of factor f: the correlation, under GFPRIOR and P, between the selection index
// of the matrices bent by f and the aggregate genotype weighted by SCALE (may be NaN).
// Overwrites GFADJ, PADJINV, WK, BIDX, cov_ih, var_h, var_i (GADJ and PADJ are left to
// bend_matrices, for the chosen factor); may end the run when PADJ cannot be inverted.
// Beyond MaxTraits traits the score of the canonical basis (formed with the grid's
// scores on first use), which sets cov_ih and var_i.
double evaluate_factor(RunState& s, double f);

// The optimized procedure (GFPRIOR built first, unless prior_covariance_built says the
// caller has built it; the bending itself left to the caller's bend_by_chosen_factor
// where bend is false): scores every grid factor 0.001 k into RHO, keeps the first
// best (kbest, rho_best, bf_used), then bends by bf_used and derives PARADJ, nzero_adj.
// With pd_only (EIG, kpd formed) the best among the factors that leave G positive
// definite; kbest_unrestricted, rho_best_unrestricted keep the best over the whole grid.
// Ends the run (NoFactor) when no score is a number above -999, or, with pd_only, none
// among the factors that leave G positive definite. Up to MaxTraits traits every score
// in the exact order of minv and mpro; beyond, in the canonical basis of G and R (one
// decomposition, then a sum over the traits per factor), which also sets f_opt, rho_opt.
void optimize_bending(RunState& s, bool prior_covariance_built = false, bool bend = true);

// The optimized procedure's last step: bends by bf_used and derives PARADJ, nzero_adj.
void bend_by_chosen_factor(RunState& s);

}  // namespace vcshrink
