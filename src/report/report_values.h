// The values the report shows that the procedures do not form: the coefficient of
// relationship as printed and the genetic parameters before bending. They are formed
// after the procedure, before write_report renders the run.
#pragma once

#include "run/run_state.h"

namespace vcshrink {

// PAR and nzero from GF and P, exactly as derive_parameters(GF, P) forms them.
void derive_parameters_before(RunState& s);

// cr_echo := 1 / cr: the coefficient as the report shows it.
void set_coefficient_echo(RunState& s);

// set_coefficient_echo, then derive_parameters_before unless the bending has derived PAR
// and nzero already (bend_state does, from the same GF and P).
void prepare_report(RunState& s, bool parameters_derived = false);

// Gives back, in a run beyond 30 traits, the storage of the matrices the report does not
// show (P, GF, GADJ, GFPRIOR) once prepare_report has used them, so that they are not
// held while the report is formed. Each keeps a 30 x 30 zero matrix. Only where nothing
// after the report reads them: the summary shows every matrix.
void release_unreported_matrices(RunState& s);

}  // namespace vcshrink
