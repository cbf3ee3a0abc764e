// The numerical part of a run over its state, shared by every face of the program (the
// console dialogue, the library call): the checks of the matrices as read, then the
// bending with its definiteness checks, parameters and changes. Nothing here shows,
// reads or writes anything; warnings go to the caller's Warnings.
#pragma once

#include <functional>

#include "run/run_state.h"
#include "run/warnings.h"

namespace vcshrink {

// Prior values out of range (optimized procedure) and units far from 1. Reads nt, proc,
// G, R and PRIOR.
void check_matrices_as_read(const RunState& s, Warnings& warnings);

// Called, for the fixed procedure with positive definite results only, once EIG, eigmean
// and kpd are formed (kpd >= 0): leaves in bf a factor that makes G positive definite,
// or ends the run.
using FactorCheck = std::function<void(RunState&)>;

// From the matrices as read, cr, proc, bf, W and pd_only to everything a run reports:
// the definiteness of R, the covariance quantities, the procedure (fixed or the exact
// search), the definiteness of the bent G, PAR and nzero, and the changes. Ends the run
// (RunEnd) where the steps do, and with pd_only where no factor can make G positive
// definite. Where PAR and nzero are formed beside the decomposition, parameters_formed
// (if given) is called on that thread as soon as they are; it must not touch the run.
void bend_state(RunState& s, Warnings& warnings, const FactorCheck& check_factor,
                const std::function<void()>* parameters_formed = nullptr);

}  // namespace vcshrink
