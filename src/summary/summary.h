// The run summary: every number a run formed, in full precision, as one JSON document
// for other programs (R, Python, a spreadsheet) to read instead of the rounded report.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "run/run_state.h"
#include "run/warnings.h"

namespace vcshrink {

// The summary of a run whose report has been written (PAR, nzero and bf_used are set).
// Doubles in their shortest round-trip form, NaN and infinities as null; invalid UTF-8
// in the title shows as U+FFFD. Ends with a line feed. warnings: every warning of the run,
// in order, listed last.
std::string summary_json(const RunState& s, std::string_view version, std::span<const WarningRecord> warnings = {});

}  // namespace vcshrink
