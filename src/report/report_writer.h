// The report: the echo of the input, the parameters before bending, the bending
// summary, the adjusted matrices and the parameters after bending, rendered record
// by record in one pass from a finished run. The caller decides where the records go.
#pragma once

#include <cstddef>

#include "run/run_state.h"
#include "records/record_writer.h"

namespace vcshrink {

// Writes the whole report to out. Reads the run as the procedure and prepare_report
// leave it (bf_used, cr_echo, PAR and nzero formed); changes nothing in it.
void write_report(const RunState& s, RecordWriter& out);

// At least the length of the report of s with records ended by terminator_length
// characters: room to form it without growing its buffer (47 MB at 1000 traits).
std::size_t report_capacity(const RunState& s, std::size_t terminator_length);

}  // namespace vcshrink
