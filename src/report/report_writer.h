// The report: the echo of the input, the parameters before bending, the bending
// summary, the adjusted matrices and the parameters after bending, rendered record
// by record in one pass from a finished run. The caller decides where the records go.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "run/run_state.h"
#include "records/record_writer.h"

namespace vcshrink {

// Writes the whole report to out. Reads the run as the procedure and prepare_report
// leave it (bf_used, cr_echo, PAR and nzero formed); changes nothing in it.
void write_report(const RunState& s, RecordWriter& out);

// Forms the whole report, its records ended by CR LF, on two threads of its own, each
// taking every other chunk of about chunk_size bytes, and hands the chunks to put in order
// on the caller's thread, which therefore writes while they form. Returns put's first
// failure (nothing more is formed after it), or 0; rethrows what forming threw. Where no
// thread can be had, the report is formed on the caller's thread.
int write_report_shared(const RunState& s, const std::function<int(std::string_view)>& put, std::size_t chunk_size);

// At least the length of the report of s with records ended by terminator_length
// characters: room to form it without growing its buffer (47 MB at 1000 traits).
std::size_t report_capacity(const RunState& s, std::size_t terminator_length);

}  // namespace vcshrink
