#include "report/report_values.h"

#include <algorithm>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "bending/parameters.h"

namespace vcshrink {

void derive_parameters_before(RunState& s) {
  // The same derivation as after bending, applied to the unbent full additive
  // genetic and phenotypic matrices. It expects an all-zero table: a reset pair
  // keeps the 0 it finds below the diagonal.
  std::fill(s.PAR.a.begin(), s.PAR.a.end(), 0.0);
  const int nt = std::clamp(static_cast<int>(s.nt), 0, std::min({s.GF.order(), s.P.order(), s.PAR.order()}));
  s.nzero = derive_parameters(s.GF, s.P, nt, s.PAR);
}

void set_coefficient_echo(RunState& s) {
  // 1 / (1 / the typed coefficient): the typed value for most, but for some it differs in
  // the last bit and so, rarely, in the printed second decimal (0.055 shows as 0.05).
  s.cr_echo = 1.0 / s.cr;
}

void prepare_report(RunState& s, bool parameters_derived) {
  set_coefficient_echo(s);
  if (!parameters_derived) derive_parameters_before(s);
}

void release_unreported_matrices(RunState& s) {
  if (s.nt <= MaxTraits) return;
  for (TraitMatrix* m : {&s.P, &s.GF, &s.GADJ, &s.GFPRIOR}) *m = TraitMatrix{};
#if defined(__GLIBC__)
  // Freed blocks below the top of the heap stay resident until they are handed back.
  malloc_trim(0);
#endif
}

}  // namespace vcshrink
