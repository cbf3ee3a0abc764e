#include "bending/ahead.h"
#include "bending/bending.h"
#include "bending/parameters.h"

namespace vcshrink {

void bend_matrices(RunState& s, double f) {
  const int nt = s.nt;
  const double a = f * s.eigmean;
  const double b = 1.0 - f;
  const double cr = s.cr;
  // Column by column, each element on its own, the three bent matrices in one pass: the
  // columns shared with a second thread where that is worth it.
  in_two_parts(nt, nt, nt / 2, [&](int from, int to) {
    for (int j = from + 1; j <= to; ++j) {
      for (int i = 1; i <= nt; ++i) {
        const double r = s.R(i, j);
        const double g = a * r + b * s.G(i, j);
        s.GADJ(i, j) = g;
        s.PADJ(i, j) = g + r;
        s.GFADJ(i, j) = cr * g;
      }
    }
  });
}

void run_fixed_procedure(RunState& s) {
  s.bf_used = s.bf;  // the typed factor is the one the report shows as used
  bend_matrices(s, s.bf_used);
  s.nzero_adj = derive_parameters_shared(s.GFADJ, s.PADJ, s.nt, s.PARADJ);
}

}  // namespace vcshrink
