// The canonical basis of G and R in a run of more than MaxTraits traits: the workspace of
// the decomposition and the search, sized and formed once per run, and what the
// decomposition found. The failures that end such a run are said here.
#pragma once

#include <functional>

#include "bending/canonical.h"
#include "run/run_state.h"

namespace vcshrink {

struct CanonicalBasis {
  CanonicalWorkspace ws;
  CanonicalDecomposition found;
  bool searched = false;  // search_canonical has formed y, z and the grid's scores
  CanonicalSearch search;
};

// The run's canonical basis, formed on first use from nt, G and R: sizes the workspace,
// factors R and decomposes R^-1 G. A residual matrix without a Cholesky factor ends the
// run as a matrix that cannot be inverted, naming R and its smallest eigenvalue; a LAPACK
// library that cannot be loaded or fails ends it with status 1, naming the library or the
// routine and its code; the other failures are left in found for the caller. Where the
// decomposition runs on this thread, search_inputs_ready (when given) lets it form the
// search's vectors with the eigenvalues (CanonicalInput).
CanonicalBasis& canonical_basis(RunState& s, const std::function<bool()>* search_inputs_ready = nullptr);

// Begins the run's canonical basis on a thread of its own, from G and R as read, while the
// rest of the input is read and the run's questions are asked: where the decomposition is
// shared with a second processor (worth_sharing), no limit on memory is set and the run
// has at most 1500 traits. canonical_basis takes it, waiting for it, and says its failures in their
// turn, as it would have formed it itself; a run that ends before waits for the thread.
// G, R, GFPRIOR and SCALE must keep their storage meanwhile, and G and R their values.
void begin_canonical_basis(RunState& s);

// The same for a library call with an interrupt check, beyond 128 traits with no limit on
// memory: the decomposition runs on copies of G and R (and, once canonical_basis gives
// them, of GFPRIOR and SCALE) that it holds itself. canonical_basis takes it, asking the
// check while it waits; a call that ends first leaves it to finish alone.
void begin_interruptible_canonical_basis(RunState& s);

// The canonical search over the grid for the run (once), with GFPRIOR, SCALE and cr
// formed: the scores into RHO, f_opt and rho_opt. An adjusted phenotypic matrix that is
// singular at a grid factor ends the run, naming the factor.
const CanonicalSearch& canonical_search(RunState& s);

// Gives back the decomposition's n x n storage (eigenvectors or tridiagonal reduction,
// Cholesky factor, the library's scratch) once the run needs only the eigenvalues and the grid's scores,
// before the report is formed (called by check_bent_definiteness beyond the exact order);
// canonical_score still works, the index weights no longer.
void release_decomposition(RunState& s);
// The same, where the run writes a and b whole next (the bent matrices after the
// search): the decomposition's two n x n arrays, whose lower triangles it wrote, become
// their storage where it is of that size, so that those pages are not taken from the
// system again; their own storage is given back instead.
void release_decomposition_into(RunState& s, TraitMatrix& a, TraitMatrix& b);

}  // namespace vcshrink
