#include "bending/parameters.h"

#include <algorithm>
#include <cmath>

#include "bending/ahead.h"
#include "run/interrupt.h"

namespace vcshrink {

namespace {

// The pairs of columns from..to - 1 (each with the rows above it); returns the pairs with
// a variance of A below MinVariance.
int derive_columns(const TraitMatrix& A, const TraitMatrix& Q, int from, int to, TraitMatrix& M) {
  // Column by column, so that Q(i, j), A(i, j) and M(i, j) are read and written in
  // storage order; each pair's values do not depend on the order of the pairs.
  int count = 0;
  for (int j = from; j < to; ++j) {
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
  return count;
}

void derive_heritabilities(const TraitMatrix& A, const TraitMatrix& Q, int nt, TraitMatrix& M) {
  for (int k = 1; k <= nt; ++k) M(k, k) = A(k, k) / Q(k, k);
}

}  // namespace

int derive_parameters(const TraitMatrix& A, const TraitMatrix& Q, int nt, TraitMatrix& M) {
  const int count = derive_columns(A, Q, 2, nt + 1, M);
  derive_heritabilities(A, Q, nt, M);
  return count;
}

int derive_parameters_shared(const TraitMatrix& A, const TraitMatrix& Q, int nt, TraitMatrix& M) {
  // Column j holds j - 1 pairs: the first nt / sqrt(2) columns hold half of them. The
  // pairs of the two parts lie apart: a part writes the pairs whose later trait is its own.
  int counts[2] = {0, 0};
  const int columns = std::max(nt - 1, 0);
  const int cut = static_cast<int>(static_cast<double>(nt) / std::sqrt(2.0));
  in_two_parts(nt, columns, cut, [&](int from, int to) {
    counts[from == 0 ? 0 : 1] = derive_columns(A, Q, 2 + from, 2 + to, M);
  });
  derive_heritabilities(A, Q, nt, M);
  return counts[0] + counts[1];
}

}  // namespace vcshrink
