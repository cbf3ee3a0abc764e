#include "core/steps.h"

#include <cstdio>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <string>

#include "bending/ahead.h"
#include "bending/bending.h"
#include "bending/canonical_basis.h"
#include "bending/changes.h"
#include "bending/definiteness.h"
#include "bending/parameters.h"
#include "bending/plausibility.h"
#include "run/end_run.h"
#include "run/interrupt.h"

namespace vcshrink {
namespace {

// With positive definite results only: the eigenvalues of R^-1 G, and either a factor in
// 0..1 that makes every one positive or the end of the run; the fixed procedure's factor
// must be such a factor.
void require_positive_definite_factor(RunState& s, const FactorCheck& check_factor) {
  if (!find_eigenvalues(s)) {
    end_run(ExitStatus::NoFactor,
            "the eigenvalues of R^-1 G cannot be formed: whether a bending factor makes the "
            "genetic matrix positive definite is not known");
  }
  if (s.kpd < 0) {
    char mean[32];
    std::snprintf(mean, sizeof mean, "%.3g", s.eigmean);
    end_run(ExitStatus::NoFactor, std::string("no bending factor can make the genetic matrix positive definite: the "
                                              "mean eigenvalue of R^-1 G, ") +
                                      mean + ", is not positive");
  }
  if (s.proc == 2) check_factor(s);
}

// Gives back m's storage (a 30 x 30 zero matrix kept), before the next matrices take
// their room.
void release(TraitMatrix& m) {
  m = TraitMatrix{};
#if defined(__GLIBC__)
  malloc_trim(0);  // freed blocks below the top of the heap stay resident until handed back
#endif
}

}  // namespace

void check_matrices_as_read(const RunState& s, Warnings& warnings) {
  if (s.proc == 1) warn_prior_ranges(s, warnings);
  warn_units(s, warnings);
  warn_negative_genetic_variances(s, warnings);
}

void bend_state(RunState& s, Warnings& warnings, const FactorCheck& check_factor,
                const std::function<void()>* parameters_formed) {
  check_interrupt();
  // SCALE, P, GF, GFPRIOR, the prior-fit check's eigenvalue problem and the parameters
  // before bending need only the matrices as read: beyond 100 traits they are formed
  // beside the decomposition, which needs only G and R.
  // A library call's decomposition begins now, beside the work that needs only the
  // matrices as read.
  begin_interruptible_canonical_basis(s);
  BendingAhead ahead(s, parameters_formed);
  check_interrupt();
  // The optimized search's inputs are formed long before the decomposition reaches its
  // eigenvalues, which then bring the search's vectors along.
  const std::function<bool()> search_inputs_ready = [&ahead, &s] { return s.proc == 1 && ahead.covariances_formed(); };
  check_residual_definiteness(s, warnings, &search_inputs_ready);
  ahead.covariances();
  check_interrupt();
  if (s.pd_only && !s.r_positive_definite) {
    end_run(ExitStatus::NoFactor,
            "the residual matrix R is not positive definite: no bending factor can make the genetic matrix so");
  }
  mean_eigenvalue(s);
  check_interrupt();
  // What the input says of itself is said before any factor is tried: a strict run ends
  // on it whatever the bending would then have done.
  find_eigenvalues(s);
  warn_phenotypic_definiteness(s, warnings);
  if (s.pd_only) require_positive_definite_factor(s, check_factor);
  check_interrupt();
  ahead.room_for_bending();
  if (s.proc == 2) {
    // Only the eigenvalues of the decomposition are needed from here: its two arrays
    // become the storage of two of the bent matrices, which the bending writes whole.
    if (!exact_order(s)) release_decomposition_into(s, s.PADJ, s.GFADJ);
    run_fixed_procedure(s);
  } else {
    try {
      optimize_bending(s, true, false);
    } catch (const RunEnd&) {
      // A search that chose no factor: a prior that does not fit the data is the likely
      // cause, and a mistake of the input, said before the search's own diagnostic.
      s.rho_best_unrestricted = 0.0;
      ahead.check_prior_fit(s, warnings);
      throw;
    }
    check_interrupt();
    ahead.check_prior_fit(s, warnings);
    if (s.release_unreported && !exact_order(s)) {
      // The bent G on the input scale, written whole next, takes the prior genetic
      // matrix's pages, which the report does not show.
      if (s.nt > MaxTraits) s.GADJ.a.swap(s.GFPRIOR.a);
      release(s.GFPRIOR);
    }
    warn_factor_at_grid_edge(s, warnings);
    bend_by_chosen_factor(s);
  }
  check_interrupt();
  check_bent_definiteness(s, warnings);
  ahead.parameters_before(s);
  check_interrupt();
  // The changes of the covariances and of the parameters, each summed in its own order:
  // side by side on two threads where that is worth it; not at all where nothing shows them.
  if (!s.changes_unreported) {
    in_two_parts(s.nt, 2, 1, [&s](int from, int to) {
      if (from == 0) measure_covariance_changes(s);
      if (to == 2) measure_correlation_changes(s);
    });
  }
  if (s.release_unreported && !exact_order(s)) release(s.GADJ);
  check_interrupt();
}

}  // namespace vcshrink
