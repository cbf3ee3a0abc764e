// Reading the input file: the title line, the number of traits and the lower triangles
// of the genetic, residual and (optimized procedure) prior matrices, each mirrored.
#pragma once

#include <functional>

#include "run/run_state.h"
#include "run/warnings.h"
#include "input/line_source.h"

namespace vcshrink {

// Reads title, nt, G, R and, when s.proc is 1, PRIOR from file; then copies every lower
// triangle into its upper one. Ends the run with a diagnostic on a missing or unreadable
// value, and on a number of traits outside 1..MaxRunTraits before any matrix is read (the
// storage is then sized for the run). Warns where numbers follow a block on its last line
// or, for PRIOR, on a later line, and once at the first number of a matrix that looks
// written with a decimal comma ("0,30").
// residual_read, where given, is called once G and R are read whole, before the prior.
void read_input_file(RunState& s, LineSource& file, Warnings& warnings,
                     const std::function<void()>* residual_read = nullptr);

}  // namespace vcshrink
