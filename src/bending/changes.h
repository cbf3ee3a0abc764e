// What bending changed, as a few figures per matrix: the largest absolute change and
// where, the mean absolute and root mean square change, and the correlation of the
// elements before and after; on the covariance scale and on the correlation scale.
#pragma once

#include "run/run_state.h"

namespace vcshrink {

// change_covariance from G (as read) and GADJ over the elements (i, j) with j <= i;
// change_correlation from the genetic correlations of PAR and PARADJ over the elements
// (i, j) with j < i (their diagonal is 1 before and after). Needs GADJ, PAR and PARADJ.
void measure_changes(RunState& s);
// The two halves of measure_changes: the first needs G and GADJ, the second PAR and PARADJ.
void measure_covariance_changes(RunState& s);
void measure_correlation_changes(RunState& s);

}  // namespace vcshrink
