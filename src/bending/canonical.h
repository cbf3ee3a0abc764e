// The optimized search for any number of traits, in the canonical basis of G and R: with
// R = L L' and L^-1 G L^-T = Q diag(lambda) Q', T = L^-T Q gives T' R T = I, T' G T =
// diag(lambda) and, bent by f, T' G_f T = diag(d), d_i = (1 - f) lambda_i + f eigmean. One
// decomposition, O(n^3), then O(n) per factor; T is applied as L^-T Q, never formed.
// Beyond 30 traits Q is not formed either: L^-1 G L^-T = H S H' with S tridiagonal (H a
// product of reflectors) and S = Z diag(lambda) Z', and the search needs only lambda and
// Q' v = Z' (H' v) for two vectors, which the tridiagonal QL iteration forms by applying
// its rotations to them. The O(n^3) work is one Cholesky factor, one reduction to a
// standard problem and one reduction to tridiagonal form.
// Works on plain column-major arrays, knows nothing of the run record, and allocates only
// in size_canonical.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

#include "matrix/trait_matrix.h"

namespace vcshrink {

// Bending factors 0.001 k for k = 0..1000, each formed as the double 0.001 times k.
inline constexpr int CanonicalGridSize = 1001;

// The adjusted phenotypic matrix P_f = G_f + R counts as singular at a factor when some
// 1 + d_i (the eigenvalues of R^-1 P_f) lies within this fraction of 1 + max |lambda_j|
// of zero: there the index weights are undefined or carried by rounding alone.
inline constexpr double CanonicalSingularLimit = 1e-8;

// The matrices of one run: column-major, element (i, j), 0-based, at i + ld j; only the
// leading n x n block is read, and of the symmetric G and R only the lower triangle
// (GFPRIOR is read whole). Vectors hold n adjacent values. Nothing here is written.
struct CanonicalInput {
  int n = 0;                      // number of traits, 1 or more
  int ld = 0;                     // leading dimension of G, R and GFPRIOR, at least n
  const double* G = nullptr;      // genetic (co)variance component as read
  const double* R = nullptr;      // residual (co)variance component as read
  std::optional<double> eigmean;  // the run's mean eigenvalue of R^-1 G; when empty, formed
                                  // from the decomposition as the trace of L^-1 G L^-T over n
  // Read by the search only.
  const double* GFPRIOR = nullptr;  // prior full additive genetic matrix
  const double* SCALE = nullptr;    // aggregate-genotype weights
  double cr = 0.0;                  // 1 / the coefficient of relationship
  // Beyond 30 traits, where set: asked by the decomposition once it reaches the tridiagonal
  // form (it may wait there). True where GFPRIOR, SCALE and cr may then be read: the
  // search's two vectors are then formed with the eigenvalues, in one QL iteration
  // instead of two, and the search takes them as formed.
  const std::function<bool()>* search_inputs_ready = nullptr;
};

// The LAPACK library could not be loaded, lacks a routine, or a routine failed (an error
// code, or a result that is not a number): what() names the library, or the routine and
// its code. A shortage of memory is std::bad_alloc instead, also where the library itself
// would have needed it.
class LapackFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class CanonicalFailure {
  None,
  ResidualNotPositiveDefinite,  // R has no Cholesky factor (residual_min_eigenvalue says how far)
  NotFinite,                    // G, or L^-1 G L^-T, holds an infinity or a NaN
  NoEigenvalues,                // the symmetric eigensolver did not converge
  SingularAdjusted,             // 1 + d_i within the singular limit of zero at grid factor singular_k
};

// What the decomposition found. eigmean and the eigenvalues are meaningful when failure
// is None; eigmean also with NotFinite when R was factored (then it may be NaN).
struct CanonicalDecomposition {
  CanonicalFailure failure = CanonicalFailure::None;
  double residual_min_eigenvalue = 0.0;  // with ResidualNotPositiveDefinite: R's smallest
                                         // eigenvalue (NaN when R is not finite)
  double eigmean = 0.0;                  // as given, or the trace of L^-1 G L^-T over n
  // The smallest positive definite factor: every bent eigenvalue is positive for f above
  // f_pd = -lambda_1 / (eigmean - lambda_1) (0 when lambda_1 > 0; NaN when lambda_1 <= 0
  // and eigmean <= 0). kpd: the smallest grid k with (1 - 0.001 k) lambda_1 + 0.001 k
  // eigmean > 0, formed exactly so; -1 when none.
  double f_pd = 0.0;
  int kpd = -1;
  // The unbent phenotypic matrix G + R is not positive definite (lambda_1 < -1): somewhere
  // in [0, 1] the adjusted phenotypic matrix passes through a singular one.
  bool p_not_positive_definite = false;
};

// What the search found. Meaningful when failure is None; with SingularAdjusted the
// factor that met it, and nothing chosen.
struct CanonicalSearch {
  CanonicalFailure failure = CanonicalFailure::None;
  int singular_k = -1;           // with SingularAdjusted: the first such grid index
  double singular_factor = 0.0;  // 0.001 singular_k
  double var_h = 0.0;            // SCALE' GFPRIOR SCALE, before the floor of 0.001
  // The first strictly best grid score above -999, NaN scores skipped (chosen false: none).
  bool chosen = false;
  int kbest = 0;
  double rho_best = -999.0;
  // The best factor in [0, 1] of the score as a smooth function of f, found by a
  // bracketing search around the grid's best; rho_opt >= rho_best. NaN when not chosen.
  double f_opt = 0.0;
  double rho_opt = 0.0;
};

// The quadratic forms and the score of one factor.
struct CanonicalScore {
  double cov_ih = 0.0;    // BIDX' GFPRIOR SCALE = cr sum w_i y_i z_i
  double var_i = 0.0;     // BIDX' P BIDX = cr^2 sum w_i^2 y_i^2 (lambda_i + 1), P unbent
  double score = 0.0;     // cov_ih / sqrt(max(var_h, 0.001) var_i); may be NaN
  bool singular = false;  // some 1 + d_i within the singular limit of zero
};

// Every buffer of the decomposition and the search, sized once per run by
// size_canonical; the other calls allocate nothing. Read the results, write nothing.
struct CanonicalWorkspace {
  int n = 0;
  std::vector<double> lambda;  // eigenvalues of R^-1 G, ascending
  // n x n, leading dimension n: up to 30 traits the eigenvectors of L^-1 G L^-T; beyond,
  // its reduction to tridiagonal form (the reflectors of H below the subdiagonal). Fresh
  // zeroed storage, whose pages the system gives as they are written (beyond 30 traits
  // the lower triangle).
  TraitMatrix::Storage Q;
  TraitMatrix::Storage L;  // n x n, leading dimension n: Cholesky factor of R (lower)
  // Beyond 30 traits: the tridiagonal S (diagonal, subdiagonal), the reflectors' scalars,
  // H' L' SCALE (for the index weights) and the order that sorts the QL iteration's
  // eigenvalues; empty up to 30 traits.
  std::vector<double> diag, off, tau, x;
  std::vector<int> order;
  std::vector<double> y;       // T^-1 SCALE = Q' L' SCALE
  std::vector<double> z;       // T' GFPRIOR SCALE = Q' L^-1 GFPRIOR SCALE
  std::vector<double> yz;      // y_i z_i, the terms of cov_ih but for the weights
  std::vector<double> yy;      // y_i^2 (lambda_i + 1), the terms of var_i but for the weights
  std::vector<double> work;    // scratch of the decomposition and of the index weights
  std::vector<int> iwork;
  std::array<double, CanonicalGridSize> rho{};  // score of every grid factor, k = 0..1000
  double eigmean = 0.0;
  // The search's vectors y, z, x and var_h formed with the eigenvalues by the
  // decomposition (see search_inputs_ready), for this decomposition's search.
  bool vectors_formed = false;
  double var_h = 0.0;
  double h = 0.0;  // var_h raised to 0.001 (a NaN stays)
  double cr = 0.0;
  double singular_scale = 0.0;  // CanonicalSingularLimit (1 + max |lambda_j|)
};

// The most traits a workspace can be sized for: the library counts its arrays' elements
// in a 32-bit integer.
inline constexpr int CanonicalMaxTraits = 32000;

// Sizes every buffer of ws for n traits, 1 <= n <= CanonicalMaxTraits (else throws
// std::invalid_argument, std::length_error); the one allocation of a run (std::bad_alloc
// when memory is short: about 2 n^2 doubles). Beyond 30 traits loads the LAPACK library on the
// first call (LapackFailure, naming it, when it cannot be loaded; std::bad_alloc when the
// memory to load it is short).
void size_canonical(CanonicalWorkspace& ws, int n);

// Factors R, forms L^-1 G L^-T and its eigenvalues (beyond 30 traits its tridiagonal form,
// kept for the search), lambda and eigmean, f_pd and kpd. Reads n, ld, G, R and eigmean of
// in; ws sized for in.n. Throws LapackFailure when a routine of the library fails, and
// std::bad_alloc where an address-space limit leaves the library too little room (it
// would otherwise wait for memory for ever).
CanonicalDecomposition decompose_canonical(CanonicalWorkspace& ws, const CanonicalInput& in);

// After a decomposition beyond 30 traits that factored R, while ws holds the factor: the
// estimate of R's reciprocal condition number in the 1-norm (1 / (|R|_1 |R^-1|_1)), which
// only a search that meets a singular adjusted matrix needs; 1 up to 30 traits. Reads n,
// ld and R of in; throws LapackFailure as decompose_canonical.
double residual_reciprocal_condition(CanonicalWorkspace& ws, const CanonicalInput& in);

// After a successful decomposition: y, z, var_h, the 1001 grid scores into ws.rho in
// ascending k (stopping at the first singular factor), the first strictly best, and the
// continuous optimum. Reads GFPRIOR, ld, SCALE and cr of in. Throws as decompose_canonical.
CanonicalSearch search_canonical(CanonicalWorkspace& ws, const CanonicalInput& in);

// The score of any factor f once search_canonical has formed y, z and h. O(n), no allocation.
CanonicalScore canonical_score(const CanonicalWorkspace& ws, double f);

// The first strictly best of rho[from..1000] above -999 (NaN never chosen), as the grid
// search chooses: from = 0 over the whole grid, from = kpd among the factors that leave
// G positive definite. False, kbest and rho_best untouched, when there is none.
bool select_canonical(const std::array<double, CanonicalGridSize>& rho, int from, int& kbest, double& rho_best);

// The index weights of factor f, BIDX = cr T (w o y) = cr L^-T Q (w o y), into
// bidx[0..n-1]; beyond 30 traits formed as cr L^-T H (S_f + I)^-1 S_f H' L' SCALE with
// S_f = (1 - f) S + f eigmean I, which is the same (NaN where S_f + I is singular).
// O(n^2), no allocation. Throws as decompose_canonical.
void canonical_index_weights(CanonicalWorkspace& ws, double f, double* bidx);

// The smallest eigenvalue of the symmetric difference P - GFPRIOR of more than 30 traits
// (the prior-fit check), without a full decomposition: a Cholesky factor first, which shows
// the difference positive definite; else, from 400 traits, the Lanczos iteration where it
// settles the check (smallest_eigenvalue_by_lanczos); else its tridiagonal form, the
// extreme eigenvalues by bisection and the smallest one's eigenvector by inverse iteration.
struct SmallestEigenvalue {
  bool positive_definite = false;  // a Cholesky factor exists; nothing else is formed
  bool formed = false;             // not positive definite, and the figures below formed
  double smallest = 0.0;
  double largest = 0.0;        // the largest absolute eigenvalue (by Lanczos: at most it, and
                               // close enough that the check decides as with it)
  std::vector<double> vector;  // the smallest one's unit eigenvector
};

// Of the n x n matrices p and g (leading dimension ld, p - g symmetric, its lower triangle
// read), 31 <= n <= CanonicalMaxTraits. Allocates about n^2 doubles (std::bad_alloc);
// LapackFailure as decompose_canonical.
SmallestEigenvalue smallest_eigenvalue_of_difference(const double* p, const double* g, int ld, int n);

// The Lanczos route alone on the symmetric n x n matrix whose lower triangle a holds
// (leading dimension n; overwritten), from `start` (n values; null for the route's own):
// `formed` only where the smallest eigenvalue is below zero beyond rounding, a Cholesky
// factor of the matrix shifted just below it shows none lower, and the three largest
// components of its vector stand apart by more than their error. Else nothing formed. Of
// a multiple smallest eigenvalue the vector is one of its space, as by the tridiagonal form.
SmallestEigenvalue smallest_eigenvalue_by_lanczos(double* a, int n, const double* start);

// Loads the LAPACK library now, if it is not loaded yet (as the first routine call beyond
// 30 traits does); throws LapackFailure or std::bad_alloc as that call would.
void load_lapack();

}  // namespace vcshrink
