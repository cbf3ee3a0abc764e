#include "bending/parameters.h"

#include <cmath>

#include "run/interrupt.h"

namespace vcshrink {

int derive_parameters(const TraitMatrix& A, const TraitMatrix& Q, int nt, TraitMatrix& M) {
  // Column by column, so that Q(i, j), A(i, j) and M(i, j) are read and written in
  // storage order; each pair's values do not depend on the order of the pairs.
  int count = 0;
  for (int j = 2; j <= nt; ++j) {
    if (j % 64 == 0) check_interrupt();
    for (int i = 1; i < j; ++i) {
      M(i, j) = Q(i, j) / std::sqrt(Q(i, i) * Q(j, j));
      if (A(i, i) < MinVariance || A(j, j) < MinVariance) {
        // A zero genetic variance: both correlations of the pair are 0 (M(j, i) keeps its 0).
        M(i, j) = 0.0;
        ++count;
      } else {
        M(j, i) = A(i, j) / std::sqrt(A(i, i) * A(j, j));
      }
    }
  }
  for (int k = 1; k <= nt; ++k) M(k, k) = A(k, k) / Q(k, k);
  return count;
}

}  // namespace vcshrink
