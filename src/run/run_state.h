// The one record of run-wide state: the dialogue's answers, the matrices as read,
// and every matrix, vector and scalar of the bending and the report. Every number
// starts at zero, kpd at -1 (none); several steps rely on an element that nothing
// writes reading 0. Up to 30 traits the numerical storage is fixed at 30 x 30, allocated
// once with the record; a larger run sizes it once, when the number of traits is known
// (size_storage).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include <vector>

#include "matrix/trait_matrix.h"
#include "run/pooling_record.h"

namespace vcshrink {

inline constexpr int GridSize = 1001;  // bending factors 0.001 k for k = 0..1000

// How far bending moved the elements of one matrix (see measure_changes): the change of
// an element is its value after minus its value before. Undefined figures are NaN.
struct ChangeFigures {
  std::int32_t elements = 0;     // how many elements the figures cover
  double largest = 0.0;          // the largest absolute change, the first in row order
  std::int32_t largest_row = 0;  // its place, row >= column; 0 when there is none
  std::int32_t largest_column = 0;
  double mean_absolute = 0.0;     // mean absolute change
  double root_mean_square = 0.0;  // root mean square change
  double correlation = 0.0;       // Pearson correlation of the values before and after
};

// The canonical basis of G and R and its search, for runs of more than MaxTraits traits;
// defined by the bending core, which forms it once per run.
struct CanonicalBasis;
// The canonical basis begun on a thread of its own while the input is still read.
struct CanonicalAhead;

struct RunState {
  // Dialogue and input file.
  std::string infile;   // name of the input file as typed, without trailing blanks
  std::string outfile;  // name of the report file as typed, without trailing blanks
  double coefficient = 0.0;  // the coefficient of relationship as typed
  double cr = 0.0;           // 1 / the typed coefficient of relationship
  std::int32_t proc = 0;     // 1 optimized, 2 fixed
  double bf = 0.0;           // bending factor typed for the fixed procedure
  std::string title;         // first 79 characters of the input file's first line, then one blank
  std::int32_t nt = 0;       // number of traits, 1..MaxRunTraits
  TraitMatrix G;             // additive genetic (co)variance component as read, mirrored
  TraitMatrix R;             // residual (co)variance component as read, mirrored
  TraitMatrix PRIOR;         // prior heritabilities and genetic correlations (optimized procedure)
  std::int32_t wchoice = 0;  // the answer as typed: 2 different trait weights, anything else equal
  TraitVector W;             // trait weights
  std::vector<std::string> trait_names;  // one per trait where the input names them; empty for none
  std::shared_ptr<const PoolingRecord> pooling;  // where the matrices were pooled from part analyses

  // Covariance preparation.
  TraitMatrix P;       // phenotypic matrix G + R
  TraitMatrix GF;      // full additive genetic matrix cr G (G over the coefficient)
  TraitMatrix RINV;    // inverse of R
  TraitMatrix RINVG;   // RINV G
  TraitVector SCALE;   // aggregate-genotype weights W(i) / sqrt(max(G(i,i), MinVariance) cr)
  double eigmean = 0.0;  // mean eigenvalue of R^-1 G

  // Bending (fixed factor, and the final stage of the optimized procedure).
  TraitMatrix GADJ;    // bent genetic matrix on the input scale
  TraitMatrix PADJ;    // adjusted phenotypic matrix GADJ + R
  TraitMatrix GFADJ;   // adjusted full additive genetic matrix cr GADJ
  TraitMatrix PARADJ;  // genetic parameters after bending
  std::int32_t nzero_adj = 0;  // pairs whose correlations were set to zero after bending

  // Optimized search.
  TraitMatrix GFPRIOR;  // prior full additive genetic matrix
  TraitMatrix PADJINV;  // inverse of PADJ for the factor being scored
  TraitMatrix WK;       // work matrix of the index products
  TraitVector BIDX;     // selection index weights for the factor being scored
  double cov_ih = 0.0;  // covariance of index and aggregate genotype, BIDX' GFPRIOR SCALE
  double var_h = 0.0;   // variance of the aggregate genotype, SCALE' GFPRIOR SCALE
  double var_i = 0.0;   // variance of the index under the unbent P, BIDX' P BIDX
  std::array<double, GridSize> RHO{};  // score (index-genotype correlation) of every grid factor, k = 0..1000
  double rho_best = 0.0;
  std::int32_t kbest = 0;
  double bf_used = 0.0;  // the bending factor the report shows as used

  // Positive definiteness: the eigenvalues of R^-1 G (the generalized problem
  // G x = lambda R x), ascending; they are formed only when R is positive definite.
  bool r_positive_definite = false;
  bool eig_formed = false;  // EIG and kpd are formed (EIGADJ too once the factor is known)
  TraitVector EIG;     // before bending
  TraitVector EIGADJ;  // after bending by bf_used: (1 - bf_used) EIG + bf_used eigmean
  bool gadj_positive_definite = false;
  std::int32_t kpd = -1;  // smallest k whose factor 0.001 k makes every bent eigenvalue positive; -1 none

  // Only positive definite results (asked for on the command line): the fixed factor
  // must leave G positive definite, and the optimized search chooses among the factors
  // that do. The search's choice over the whole grid is kept beside its own.
  bool pd_only = false;
  std::int32_t kbest_unrestricted = 0;
  double rho_best_unrestricted = 0.0;

  // What bending changed, for the summary and the library: G against GADJ over the lower
  // triangle with the diagonal; the genetic correlations of PAR against PARADJ below it.
  ChangeFigures change_covariance;
  ChangeFigures change_correlation;

  // Report.
  TraitMatrix PAR;           // genetic parameters before bending
  std::int32_t nzero = 0;    // pairs whose correlations were set to zero before bending
  double cr_echo = 0.0;      // the coefficient of relationship as printed, 1 / cr

  // More than MaxTraits traits: the canonical basis and its search (none up to MaxTraits),
  // and, from the optimized search, the best factor of the score as a smooth function of f
  // in [0, 1] with its score (NaN when no grid factor was chosen; 0 up to MaxTraits).
  std::shared_ptr<CanonicalBasis> canonical;
  bool canonical_asked = false;  // the canonical basis at any number of traits (a library caller's choice)
  // Beyond 30 traits, whether the prior genetic matrix (GFPRIOR) and the bent one on the
  // input scale (GADJ) may be given back as soon as the bending has used them: set by a
  // run whose outputs show neither.
  bool release_unreported = false;
  // Whether no output of the run shows what bending changed (change_covariance,
  // change_correlation): set by a console run without a summary, which then does not
  // measure it.
  bool changes_unreported = false;
  double f_opt = 0.0;
  double rho_opt = 0.0;
  // The canonical basis begun ahead, until canonical_basis takes it; declared last, so that
  // it ends (its thread joined) before the matrices it reads are given back.
  std::shared_ptr<CanonicalAhead> canonical_ahead;
};

// Sizes the storage for nt traits, once, when the number is known (1 <= nt <=
// MaxRunTraits): up to MaxTraits nothing changes; beyond, every matrix and vector the run
// uses gets leading dimension nt, all zero. RINV, RINVG, PADJINV and WK serve the exact
// order alone and keep their 30 x 30 storage.
inline void size_storage(RunState& s, int nt) {
  if (nt <= MaxTraits) return;
  for (TraitMatrix* m : {&s.G, &s.R, &s.PRIOR, &s.P, &s.GF, &s.GADJ, &s.PADJ, &s.GFADJ, &s.PARADJ, &s.GFPRIOR, &s.PAR})
    m->resize(nt);
  for (TraitVector* v : {&s.W, &s.SCALE, &s.BIDX, &s.EIG, &s.EIGADJ}) v->resize(nt);
}

// Whether the run takes the exact operation order (minv, mpro on 30 x 30 storage) or the
// canonical basis: the exact one up to MaxTraits traits unless the canonical was asked for.
inline bool exact_order(const RunState& s) { return s.nt <= MaxTraits && !s.canonical_asked; }

// An eigenvalue lambda of R^-1 G after bending by f: the eigenvector stays, the value
// moves toward the mean. For f <= 1 the order is kept, so the smallest decides
// whether the bent matrix is positive definite.
inline double bent_eigenvalue(double lambda, double f, double eigmean) { return (1.0 - f) * lambda + f * eigmean; }

// Whether bending by f leaves every eigenvalue of R^-1 G positive (EIG formed).
inline bool bent_positive_definite(const RunState& s, double f) {
  return bent_eigenvalue(s.EIG(1), f, s.eigmean) > 0.0;
}

}  // namespace vcshrink
